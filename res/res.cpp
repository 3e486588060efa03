/*
 * Keeps the texts of the menus and dialogs, the toolbar order and the shortcuts in constant
 * tables, and draws the pictures from SVG. The getters hand out pointers into these tables with a
 * count; they live as long as the program, so callers free nothing. Text ids are built from the
 * number of the menu or dialog and a command, control id or position. res_all_texts walks the
 * tables through the same id functions, so its list agrees with single lookups.
 */
#include "res/res.h"

#include <Qt>
#include <QPainter>
#include <QSvgRenderer>

namespace {

// The system's IDOK and IDCANCEL.
constexpr int k_ok = 1, k_cancel = 2;

// An entry with id 0 is a gap between groups: it has a null text and gets no text id.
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
// The number is the length of the item table with its gaps, which the pointer no longer knows, so
// it must change with the table: k_task_menu has four commands and two gaps, hence 6. The order
// matters too, as a popup's text id holds its index.
const res_popup k_main_menu[] = {
    {"&Task", k_task_menu, 6},
    {"&Run", k_run_menu, 5},
    {"&View", k_view_menu, 2},
    {"&Help", k_help_menu, 3},
};

// Zeros part the groups here as in the menus.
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

// Labels with id 0 are told apart only by their order among themselves, so adding or moving one
// changes the text ids of those after it.
const res_control_text k_task_dialog[] = {
    {0, "&Template file:"},
    {IDC_BROWSE_TEMPLATE, "&Browse..."},
    {0, "&Output file:"},
    {IDC_BROWSE_OUTPUT, "B&rowse..."},
    {0, "Generation:"},
    {IDC_SCHEDULED, "Run by &schedule:"},
    {IDC_DAILY, "&Every day"},
    {IDC_PERIODIC, "Per&iodically"},
    {IDC_SHIFTS, "Using s&hift table"},
    {IDC_TIME_LABEL, "Time:"},
    {IDC_PERIOD_LABEL, "Period:"},
    {IDC_SHIFTS_LABEL, "Shifts:"},
    {IDC_WEEKDAYS_LABEL, "Weekdays:"},
    {IDC_MONTHDAYS_LABEL, "Days of month:"},
    {IDC_BY_COMMAND, "Run by &command from KNV:"},
    {IDC_SELECT_CHANNEL, "Select ch&annel..."},
    {0, "Processing:"},
    {IDC_PRINT, "Print rep&ort"},
    {IDC_DELETE_AFTER, "&Delete files after processing"},
    {IDC_PUBLISH, "P&ublish to the Internet"},
    {IDC_SERVER_SETUP, "Ser&ver setup..."},
    {IDC_MAIL, "Send by e-&mail"},
    {IDC_MAIL_SETUP, "E-mai&l setup"},
    {k_ok, "OK"},
    {k_cancel, "Cancel"},
};

// Dialogs 135, 141 and 134: the text of each control, or of the label beside an edit.
const res_control_text k_ftp_dialog[] = {
    {IDC_FTP_HOST, "&Server name:"},
    {IDC_FTP_PORT, "&Port:"},
    {IDC_FTP_LOGIN, "&User name:"},
    {IDC_FTP_PASSWORD, "P&assword:"},
    {IDC_FTP_DIALUP, "Use d&ialup connection"},
    {IDC_FTP_REPEAT, "&Retry timeout:"},
    {IDC_FTP_SUBDIR, "&Directory on server:"},
    {k_ok, "OK"},
    {k_cancel, "Cancel"},
};
// Two buttons share the text "...", so only their ids tell them apart. The note on addresses is a
// single entry: the compiler joins its two literals.
const res_control_text k_mail_dialog[] = {
    {0, "Mail agent program:"},
    {IDC_AGENT_MENU, "..."},
    {IDC_PROFILE, "Mail profile name:"},
    {IDC_MAIL_PASSWORD, "Password:"},
    {0, "Addresses:"},
    {0, "Write each address as \"Display name\" <address> or as the bare address;\n"
        "separate several addresses with semicolons."},
    {IDC_ADDR_TO, "To:"},
    {IDC_ADDR_CC, "CC:"},
    {IDC_ADDR_BCC, "BCC:"},
    {0, "Message:"},
    {IDC_SUBJECT, "Subject (if empty, document title will be used)"},
    {IDC_MSG_TEXT, "File, containing description text (optional)"},
    {IDC_BROWSE_MSG_TEXT, "..."},
    {IDC_ATTACH_IMAGES, "Attach static images to the letter"},
    {k_ok, "OK"},
    {k_cancel, "Cancel"},
};
const res_control_text k_channel_dialog[] = {
    {IDC_PROJECT, "Project:"},
    {IDC_BROWSE_PROJECT, "&Browse project..."},
    {IDC_NODE, "Node:"},
    {IDC_CHOOSE_CHANNEL, "&Select channel..."},
    {IDC_CHANNEL, "Channel:"},
    {IDC_VALUE, "Trigger &value:"},
    {k_ok, "OK"},
    {k_cancel, "Cancel"},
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
    // A new QImage has undefined pixels, so it is filled before drawing. The format without alpha
    // gets white, since it cannot show transparency.
    img.fill(format == QImage::Format_ARGB32 ? Qt::transparent : Qt::white);
    // A drawing that is missing or cannot be parsed gives a null image instead of an empty
    // background.
    if (!svg.isValid()) return QImage();
    QPainter p(&img);
    // The drawing is scaled to fill the whole image, whatever size the SVG itself states.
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
    // A dialog without a table, the about box among them, gives null with count 0, so a loop up to
    // count never touches the pointer.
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
    // An empty text and not null, so that a std::string can be built from the result for any
    // dialog number.
    default: return "";
    }
}

// A popup has no command number, so its position stands in, marked by ".menu.": for menu 7, the
// first popup is "7.menu.0", while command 12 is "7.12".
std::string res_popup_text_id(int menu, int index) { return std::to_string(menu) + ".menu." + std::to_string(index); }
std::string res_item_text_id(int menu, int command) { return std::to_string(menu) + "." + std::to_string(command); }
std::string res_caption_text_id(int dialog) { return std::to_string(dialog) + ".caption"; }

std::string res_control_text_id(int dialog, int index) {
    int n = 0;
    const res_control_text* t = res_dialog_texts(dialog, n);
    // Also catches an unknown dialog: n is then 0, so the null table is never indexed.
    if (index < 0 || index >= n) return std::string();
    if (t[index].id) return std::to_string(dialog) + "." + std::to_string(t[index].id);
    // Counts the labels with id 0 before this one. In k_task_dialog, "&Output file:" at index 2
    // follows one such label and one button, so k is 1 and the id ends in ".text.1".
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
        // Gaps are skipped because their null text cannot become a std::string.
        for (int i = 0; i < menus[m].count; ++i)
            if (menus[m].items[i].id)
                out.push_back({res_item_text_id(IDR_MAINFRAME, menus[m].items[i].id), menus[m].items[i].text});
    }
    // n is used again for each table in turn, so the loop over the menus has to be finished before
    // this call overwrites it.
    const res_menu_item* agent = res_mail_agent_menu(n);
    for (int i = 0; i < n; ++i) out.push_back({res_item_text_id(IDM_MAIL_AGENT, agent[i].id), agent[i].text});
    // The about box is not in this list because it has no control table; its caption and two texts
    // are added by hand afterwards.
    for (int dialog : {IDD_TASK_PARAMETERS, IDD_CMD_CHANNEL, IDD_FTP_SETUP, IDD_MAIL_SETUP}) {
        out.push_back({res_caption_text_id(dialog), res_dialog_caption(dialog)});
        const res_control_text* t = res_dialog_texts(dialog, n);
        for (int i = 0; i < n; ++i) out.push_back({res_control_text_id(dialog, i), t[i].text});
    }
    out.push_back({res_caption_text_id(IDD_ABOUTBOX), res_dialog_caption(IDD_ABOUTBOX)});
    // No id function builds these two, so code that looks them up must use exactly the same
    // strings.
    out.push_back({"5001.version", k_about_version_label});
    out.push_back({"5001.ok", k_about_ok});
    return out;
}

QImage res_load_bitmap(int id) {
    switch (id) {
    // 128 pixels wide: eight cells of 16, as many as k_toolbar has commands without its gaps.
    case IDR_MAINFRAME: return picture("toolbar", 8 * 16, 15);
    case IDB_TASK_STATES: return picture("task_states", 22 * 16, 15);
    // The one picture without alpha, so its background is white.
    case IDB_SPLASH: return picture("splash", 534, 330, QImage::Format_RGB32);
    default: return QImage();
    }
}

// IDR_MAINFRAME also numbers the menu texts and the toolbar picture; which one is meant depends on
// the function called.
QImage res_load_icon(int id) {
    return id == IDR_MAINFRAME ? picture("pagewell", 32, 32) : QImage();
}
