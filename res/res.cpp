#include "res/res.h"

#include <Qt>
#include <QPainter>
#include <QPainterPath>
#include <QPolygon>

namespace {

const res_menu_item k_task_menu[] = {
    {ID_TASK_NEW, "&New..."}, {ID_TASK_REMOVE, "&Remove"}, {0, nullptr},
    {ID_TASK_SETTINGS, "&Settings..."}, {0, nullptr}, {ID_APP_EXIT, "E&xit"},
};
const res_menu_item k_run_menu[] = {
    {ID_RUN_PAUSE, "&Pause"}, {ID_RUN_RESUME, "&Resume"}, {0, nullptr},
    {ID_RUN_NOW, "R&un now"}, {ID_PRINT_NOW, "Pr&int now"},
};
const res_menu_item k_view_menu[] = {
    {ID_VIEW_TOOLBAR, "&Toolbar"}, {ID_VIEW_STATUS_BAR, "&Status Bar"},
};
const res_menu_item k_help_menu[] = {
    {ID_HELP_FINDER, "&Contents"}, {0, nullptr}, {ID_APP_ABOUT, "&About..."},
};
const res_popup k_main_menu[] = {
    {"&Task", k_task_menu, 6},
    {"&Run", k_run_menu, 5},
    {"&View", k_view_menu, 2},
    {"&Help", k_help_menu, 3},
};

const int k_toolbar[] = {
    ID_TASK_NEW, ID_TASK_REMOVE, 0, ID_TASK_SETTINGS, 0, ID_RUN_PAUSE, ID_RUN_RESUME, 0,
    ID_RUN_NOW, ID_PRINT_NOW, 0, ID_APP_ABOUT,
};

const res_accelerator k_accelerators[] = {
    {Qt::Key_Insert, ID_TASK_NEW},
    {Qt::Key_Delete, ID_TASK_REMOVE},
    {Qt::Key_Return, ID_TASK_SETTINGS},
    {Qt::Key_F1, ID_HELP_FINDER},
};

const res_control_text k_task_dialog[] = {
    {0, "&Template file:"},
    {1020, "&Browse..."},
    {0, "&Output file:"},
    {1022, "B&rowse..."},
    {0, "Generation:"},
    {1040, "Run by &schedule:"},
    {1028, "&Every day"},
    {1008, "Per&iodically"},
    {1030, "Using s&hift table"},
    {1044, "Time:"},
    {1045, "Period:"},
    {1046, "Shifts:"},
    {1047, "Weekdays:"},
    {1048, "Days of month:"},
    {1035, "Run by &command from KNV:"},
    {1041, "Select ch&annel..."},
    {0, "Processing:"},
    {1023, "Print rep&ort"},
    {1024, "&Delete files after processing"},
    {1031, "P&ublish to the Internet"},
    {1032, "Ser&ver setup..."},
    {1033, "Send by e-&mail"},
    {1034, "E-mai&l setup"},
    {1, "OK"},
    {2, "Cancel"},
};

// Dialogs 135, 141 and 134: the text of each control, or of the label beside an edit.
const res_control_text k_ftp_dialog[] = {
    {1056, "&Server name:"},
    {1057, "&Port:"},
    {1058, "&User name:"},
    {1059, "P&assword:"},
    {1062, "Use d&ialup connection"},
    {1063, "&Retry timeout:"},
    {1061, "&Directory on server:"},
    {1, "OK"},
    {2, "Cancel"},
};
const res_control_text k_mail_dialog[] = {
    {0, "Mail agent program:"},
    {1065, "..."},
    {1071, "Mail profile name:"},
    {1072, "Password:"},
    {0, "Addresses:"},
    {0, "Write each address as \"Display name\" <address> or as the bare address;\n"
        "separate several addresses with semicolons."},
    {1066, "To:"},
    {1068, "CC:"},
    {1069, "BCC:"},
    {0, "Message:"},
    {1070, "Subject (if empty, document title will be used)"},
    {1074, "File, containing description text (optional)"},
    {1067, "..."},
    {1073, "Attach static images to the letter"},
    {1, "OK"},
    {2, "Cancel"},
};
const res_control_text k_channel_dialog[] = {
    {1049, "Project:"},
    {1053, "&Browse project..."},
    {1050, "Node:"},
    {1054, "&Select channel..."},
    {1051, "Channel:"},
    {1052, "Trigger &value:"},
    {1, "OK"},
    {2, "Cancel"},
};
const res_menu_item k_mail_agent_menu[] = {
    {ID_AGENT_DEFAULT, "&Default"},
    {ID_AGENT_BROWSE, "&Browse..."},
};

// Pictures, drawn once into a strip of 16 x 15 cells.
constexpr int k_cell_w = 16;
constexpr int k_cell_h = 15;

void draw_clock(QPainter& p, QColor face) {
    p.setPen(Qt::black);
    p.setBrush(face);
    p.drawEllipse(1, 1, 13, 13);
    p.drawLine(7, 7, 7, 3);
    p.drawLine(7, 7, 10, 8);
}

void draw_no_entry(QPainter& p) {
    p.setPen(QColor(128, 0, 0));
    p.setBrush(QColor(220, 0, 0));
    p.drawEllipse(1, 1, 13, 13);
    p.fillRect(4, 6, 8, 3, Qt::white);
}

void draw_page(QPainter& p, QColor paper = Qt::white) {
    p.setPen(Qt::black);
    p.setBrush(paper);
    p.drawRect(3, 1, 9, 12);
    for (int y = 4; y <= 10; y += 2) p.drawLine(5, y, 10, y);
}

void draw_pen(QPainter& p) {
    p.setPen(QPen(QColor(0, 0, 160), 2));
    p.drawLine(14, 3, 8, 11);
}

void draw_printer(QPainter& p, QColor body) {
    p.setPen(Qt::black);
    p.setBrush(Qt::white);
    p.drawRect(4, 1, 7, 5);
    p.setBrush(body);
    p.drawRect(1, 6, 13, 6);
    p.setBrush(Qt::white);
    p.drawRect(4, 10, 7, 3);
}

void draw_folder(QPainter& p, QColor body) {
    p.setPen(Qt::black);
    p.setBrush(body);
    p.drawRect(1, 4, 13, 9);
    p.drawRect(1, 2, 5, 2);
}

void draw_exclamation(QPainter& p) {
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(220, 0, 0));
    p.drawRect(9, 1, 3, 8);
    p.drawRect(9, 11, 3, 3);
}

void draw_envelope(QPainter& p, QColor body) {
    p.setPen(Qt::black);
    p.setBrush(body);
    p.drawRect(1, 3, 13, 9);
    p.drawLine(1, 3, 7, 8);
    p.drawLine(14, 3, 8, 8);
}

QImage strip(int count) {
    QImage img(k_cell_w * count, k_cell_h, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    return img;
}

template <typename F>
void in_cell(QImage& img, int index, F draw) {
    QPainter p(&img);
    p.translate(index * k_cell_w, 0);
    draw(p);
}

QImage task_states() {
    const QColor grey(170, 170, 170), yellow(250, 210, 40);
    QImage img = strip(22);
    in_cell(img, 0, [](QPainter& p) { draw_clock(p, Qt::white); });
    in_cell(img, 1, [](QPainter& p) { draw_clock(p, QColor(200, 255, 200)); });
    in_cell(img, 2, [](QPainter& p) { draw_no_entry(p); });
    in_cell(img, 3, [](QPainter& p) { draw_page(p); draw_pen(p); });
    in_cell(img, 4, [&](QPainter& p) { draw_printer(p, grey); });
    in_cell(img, 5, [&](QPainter& p) { draw_printer(p, yellow); });
    in_cell(img, 6, [&](QPainter& p) { draw_folder(p, grey); });
    in_cell(img, 7, [&](QPainter& p) { draw_folder(p, yellow); });
    in_cell(img, 8, [](QPainter& p) { draw_exclamation(p); });
    in_cell(img, 20, [](QPainter& p) { draw_envelope(p, Qt::white); });
    in_cell(img, 21, [&](QPainter& p) { draw_envelope(p, yellow); });
    return img;
}

QImage toolbar_images() {
    QImage img = strip(8);
    in_cell(img, 0, [](QPainter& p) {
        draw_page(p);
        p.setPen(QColor(230, 180, 0));
        p.drawLine(11, 0, 15, 4);
        p.drawLine(15, 0, 11, 4);
    });
    in_cell(img, 1, [](QPainter& p) {
        draw_page(p);
        p.setPen(QPen(QColor(220, 0, 0), 2));
        p.drawLine(2, 2, 13, 13);
        p.drawLine(13, 2, 2, 13);
    });
    in_cell(img, 2, [](QPainter& p) { draw_page(p); });
    in_cell(img, 3, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(220, 0, 0));
        p.drawPolygon(QPolygon({QPoint(5, 1), QPoint(10, 1), QPoint(14, 5), QPoint(14, 10), QPoint(10, 14),
                                QPoint(5, 14), QPoint(1, 10), QPoint(1, 5)}));
    });
    in_cell(img, 4, [](QPainter& p) {
        p.setPen(Qt::black);
        p.drawLine(3, 1, 3, 14);
        p.setBrush(QColor(0, 170, 0));
        p.drawRect(4, 1, 9, 6);
    });
    in_cell(img, 5, [](QPainter& p) {
        p.setPen(Qt::NoPen);
        p.setBrush(QColor(220, 0, 0));
        p.drawPolygon(QPolygon({QPoint(9, 0), QPoint(3, 8), QPoint(7, 8), QPoint(5, 14), QPoint(12, 5),
                                QPoint(8, 5)}));
    });
    in_cell(img, 6, [](QPainter& p) { draw_printer(p, QColor(170, 170, 170)); });
    in_cell(img, 7, [](QPainter& p) {
        QFont f = p.font();
        f.setBold(true);
        f.setPixelSize(13);
        p.setFont(f);
        p.setPen(QColor(0, 0, 160));
        p.drawText(QRect(0, 0, k_cell_w, k_cell_h), Qt::AlignCenter, "?");
    });
    return img;
}

QImage splash() {
    QImage img(534, 330, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient g(0, 0, 0, 330);
    g.setColorAt(0, QColor(20, 50, 110));
    g.setColorAt(1, QColor(60, 120, 190));
    p.fillRect(img.rect(), g);
    p.setPen(Qt::white);
    QFont f = p.font();
    f.setPixelSize(48);
    f.setBold(true);
    p.setFont(f);
    p.drawText(QRect(0, 90, 534, 70), Qt::AlignCenter, "QUORVEL");
    f.setPixelSize(28);
    f.setBold(false);
    p.setFont(f);
    p.drawText(QRect(0, 170, 534, 50), Qt::AlignCenter, "Pagewell");
    return img;
}

QImage main_icon() {
    QImage img(32, 32, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setPen(Qt::black);
    p.setBrush(Qt::white);
    p.drawRect(6, 2, 20, 27);
    p.setPen(QColor(0, 0, 160));
    for (int y = 8; y <= 24; y += 4) p.drawLine(9, y, 23, y);
    p.setBrush(QColor(220, 0, 0));
    p.setPen(Qt::NoPen);
    p.drawEllipse(18, 18, 12, 12);
    return img;
}

}  // namespace

const res_popup* res_main_menu(int& count) {
    count = static_cast<int>(std::size(k_main_menu));
    return k_main_menu;
}

const int* res_toolbar(int& count) {
    count = static_cast<int>(std::size(k_toolbar));
    return k_toolbar;
}

const res_accelerator* res_accelerators(int& count) {
    count = static_cast<int>(std::size(k_accelerators));
    return k_accelerators;
}

const res_control_text* res_task_dialog_texts(int& count) { return res_dialog_texts(IDD_TASK_PARAMETERS, count); }

const res_control_text* res_dialog_texts(int dialog, int& count) {
    switch (dialog) {
    case IDD_TASK_PARAMETERS: count = static_cast<int>(std::size(k_task_dialog)); return k_task_dialog;
    case IDD_FTP_SETUP: count = static_cast<int>(std::size(k_ftp_dialog)); return k_ftp_dialog;
    case IDD_MAIL_SETUP: count = static_cast<int>(std::size(k_mail_dialog)); return k_mail_dialog;
    case IDD_CMD_CHANNEL: count = static_cast<int>(std::size(k_channel_dialog)); return k_channel_dialog;
    default: count = 0; return nullptr;
    }
}

const res_menu_item* res_mail_agent_menu(int& count) {
    count = static_cast<int>(std::size(k_mail_agent_menu));
    return k_mail_agent_menu;
}

QImage res_load_bitmap(int id) {
    switch (id) {
    case IDR_MAINFRAME: return toolbar_images();
    case IDB_TASK_STATES: return task_states();
    case IDB_SPLASH: return splash();
    default: return QImage();
    }
}

QImage res_load_icon(int id) {
    return id == IDR_MAINFRAME ? main_icon() : QImage();
}
