#include "res/res.h"

#include <Qt>
#include <QPainter>
#include <QSvgRenderer>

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

// The pictures are SVG drawings carried in the program; each is drawn once at
// its resource size.
QImage picture(const char* name, int width, int height, QImage::Format format = QImage::Format_ARGB32) {
    QSvgRenderer svg(QStringLiteral(":/pictures/%1.svg").arg(QLatin1String(name)));
    QImage img(width, height, format);
    img.fill(format == QImage::Format_ARGB32 ? Qt::transparent : Qt::white);
    if (!svg.isValid()) return QImage();
    QPainter p(&img);
    svg.render(&p, QRectF(0, 0, width, height));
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

const char* res_dialog_caption(int dialog) {
    switch (dialog) {
    case IDD_TASK_PARAMETERS: return "Task parameters";
    case IDD_CMD_CHANNEL: return "Select controlling channel";
    case IDD_FTP_SETUP: return "FTP server setup";
    case IDD_MAIL_SETUP: return "E-mail settings";
    case IDD_ABOUTBOX: return "QUORVEL";
    default: return "";
    }
}

std::string res_popup_text_id(int menu, int index) { return std::to_string(menu) + ".menu." + std::to_string(index); }
std::string res_item_text_id(int menu, int command) { return std::to_string(menu) + "." + std::to_string(command); }
std::string res_caption_text_id(int dialog) { return std::to_string(dialog) + ".caption"; }

std::string res_control_text_id(int dialog, int index) {
    int n = 0;
    const res_control_text* t = res_dialog_texts(dialog, n);
    if (index < 0 || index >= n) return std::string();
    if (t[index].id) return std::to_string(dialog) + "." + std::to_string(t[index].id);
    int k = 0;
    for (int i = 0; i < index; ++i)
        if (!t[i].id) ++k;
    return std::to_string(dialog) + ".text." + std::to_string(k);
}

std::vector<res_text> res_all_texts() {
    std::vector<res_text> out;
    int n = 0;
    const res_popup* menus = res_main_menu(n);
    for (int m = 0; m < n; ++m) {
        out.push_back({res_popup_text_id(IDR_MAINFRAME, m), menus[m].text});
        for (int i = 0; i < menus[m].count; ++i)
            if (menus[m].items[i].id)
                out.push_back({res_item_text_id(IDR_MAINFRAME, menus[m].items[i].id), menus[m].items[i].text});
    }
    const res_menu_item* agent = res_mail_agent_menu(n);
    for (int i = 0; i < n; ++i) out.push_back({res_item_text_id(IDM_MAIL_AGENT, agent[i].id), agent[i].text});
    for (int dialog : {IDD_TASK_PARAMETERS, IDD_CMD_CHANNEL, IDD_FTP_SETUP, IDD_MAIL_SETUP}) {
        out.push_back({res_caption_text_id(dialog), res_dialog_caption(dialog)});
        const res_control_text* t = res_dialog_texts(dialog, n);
        for (int i = 0; i < n; ++i) out.push_back({res_control_text_id(dialog, i), t[i].text});
    }
    out.push_back({res_caption_text_id(IDD_ABOUTBOX), res_dialog_caption(IDD_ABOUTBOX)});
    out.push_back({"5001.version", k_about_version_label});
    out.push_back({"5001.ok", k_about_ok});
    return out;
}

QImage res_load_bitmap(int id) {
    switch (id) {
    case IDR_MAINFRAME: return picture("toolbar", 8 * 16, 15);
    case IDB_TASK_STATES: return picture("task_states", 22 * 16, 15);
    case IDB_SPLASH: return picture("splash", 534, 330, QImage::Format_RGB32);
    default: return QImage();
    }
}

QImage res_load_icon(int id) {
    return id == IDR_MAINFRAME ? picture("pagewell", 32, 32) : QImage();
}
