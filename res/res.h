// The program's resources: ids, the main menu, tool bar and accelerators, the
// controls of the task dialog and the painted bitmaps. Texts are English; the
// user interface passes every one through its text lookup, which translations hook.
#pragma once

#include <QImage>
#include <string>
#include <vector>

// Resource ids.
enum : int {
    IDR_MAINFRAME = 128,
    IDD_TASK_PARAMETERS = 132,
    IDB_TASK_STATES = 133,
    IDD_CMD_CHANNEL = 134,
    IDD_FTP_SETUP = 135,
    IDD_MAIL_SETUP = 141,
    IDM_MAIL_AGENT = 142,
    IDB_SPLASH = 139,
    IDD_ABOUTBOX = 5001,
};

// Control ids of the dialogs; each control is the object named "idc_<id>".
// OK and Cancel are the system's IDOK (1) and IDCANCEL (2).
enum : int {
    // dialog 132, task parameters
    IDC_OUTPUT = 1002,
    IDC_PERIODIC = 1008,
    IDC_START = 1018,
    IDC_TEMPLATE = 1019,
    IDC_BROWSE_TEMPLATE = 1020,
    IDC_BROWSE_OUTPUT = 1022,
    IDC_PRINT = 1023,
    IDC_DELETE_AFTER = 1024,
    IDC_PERIOD = 1025,
    IDC_DAILY = 1028,
    IDC_SHIFTS = 1030,
    IDC_PUBLISH = 1031,
    IDC_SERVER_SETUP = 1032,
    IDC_MAIL = 1033,
    IDC_MAIL_SETUP = 1034,
    IDC_BY_COMMAND = 1035,
    IDC_WEEKDAYS = 1036,
    IDC_MONTHDAYS = 1037,
    IDC_SCHEDULED = 1040,
    IDC_SELECT_CHANNEL = 1041,
    IDC_SHIFT_TEXT = 1042,
    IDC_TIME_LABEL = 1044,
    IDC_PERIOD_LABEL = 1045,
    IDC_SHIFTS_LABEL = 1046,
    IDC_WEEKDAYS_LABEL = 1047,
    IDC_MONTHDAYS_LABEL = 1048,
    // dialog 134, controlling channel
    IDC_PROJECT = 1049,
    IDC_NODE = 1050,
    IDC_CHANNEL = 1051,
    IDC_VALUE = 1052,
    IDC_BROWSE_PROJECT = 1053,
    IDC_CHOOSE_CHANNEL = 1054,
    IDC_VALUE_SPIN = 1055,
    // dialog 135, FTP server
    IDC_FTP_HOST = 1056,
    IDC_FTP_PORT = 1057,
    IDC_FTP_LOGIN = 1058,
    IDC_FTP_PASSWORD = 1059,
    IDC_FTP_SUBDIR = 1061,
    IDC_FTP_DIALUP = 1062,
    IDC_FTP_REPEAT = 1063,
    // dialog 141, mail
    IDC_MAIL_AGENT = 1064,
    IDC_AGENT_MENU = 1065,
    IDC_ADDR_TO = 1066,
    IDC_BROWSE_MSG_TEXT = 1067,
    IDC_ADDR_CC = 1068,
    IDC_ADDR_BCC = 1069,
    IDC_SUBJECT = 1070,
    IDC_PROFILE = 1071,
    IDC_MAIL_PASSWORD = 1072,
    IDC_ATTACH_IMAGES = 1073,
    IDC_MSG_TEXT = 1074,
};

// Command ids.
enum : int {
    ID_TASK_SETTINGS = 32771,
    ID_RUN_NOW = 32772,
    ID_TASK_NEW = 32774,
    ID_TASK_REMOVE = 32775,
    ID_RUN_RESUME = 32777,
    ID_PRINT_NOW = 32779,
    ID_RUN_PAUSE = 32781,
    ID_AGENT_DEFAULT = 32786,
    ID_AGENT_BROWSE = 32787,
    ID_APP_ABOUT = 57664,
    ID_APP_EXIT = 57665,
    ID_HELP_FINDER = 57667,
    ID_VIEW_TOOLBAR = 59392,
    ID_VIEW_STATUS_BAR = 59393,
};

// One menu entry; id 0 is a separator.
struct res_menu_item {
    int id;
    const char* text;
};
struct res_popup {
    const char* text;
    const res_menu_item* items;
    int count;
};
// Main menu 128: the pop-ups in order.
const res_popup* res_main_menu(int& count);

// Tool bar 128: command ids in order, 0 for a gap; image i of bitmap 128 is the
// i-th non-gap button.
const int* res_toolbar(int& count);

// Accelerators 128: Qt key codes (no modifier) and their commands.
struct res_accelerator {
    int key;
    int id;
};
const res_accelerator* res_accelerators(int& count);

// Controls of dialog 132 that carry a text (labels, buttons, boxes).
struct res_control_text {
    int id;  // 0 for a control without an id (group boxes, the labels of the edits)
    const char* text;
};
const res_control_text* res_task_dialog_texts(int& count);
// The same for dialogs 132, 134, 135 and 141 (an edit's entry is the label beside it).
const res_control_text* res_dialog_texts(int dialog, int& count);
// Menu 142: the mail agent's pop-up.
const res_menu_item* res_mail_agent_menu(int& count);
// The caption of dialog 132, 134, 135, 141 or 5001 (the About box).
const char* res_dialog_caption(int dialog);
inline constexpr const char* k_about_version_label = "Version";
inline constexpr const char* k_about_ok = "OK";

// Every text of the menus and dialogs has a translation id: "128.menu.I" for
// pop-up I of menu 128, "MENU.COMMAND" for a menu entry, "DIALOG.caption",
// "DIALOG.ID" for a control with an id, "DIALOG.text.K" for the K-th text
// without one, "5001.version" and "5001.ok" for the About box's label and
// button. String-table entries are translated under their number ("33000").
std::string res_popup_text_id(int menu, int index);
std::string res_item_text_id(int menu, int command);
std::string res_caption_text_id(int dialog);
// The id of entry `index` of a dialog's control texts.
std::string res_control_text_id(int dialog, int index);

struct res_text {
    std::string id;
    const char* english;
};
// Every menu and dialog text with its translation id, in resource order.
std::vector<res_text> res_all_texts();

// Bitmaps 128 (tool bar, 8 images of 16 x 15), 133 (task states, 22 images of
// 16 x 15, transparent where the mask colour was), 139 (splash, 534 x 330) and
// icon 128 (32 x 32). A null image for any other id.
QImage res_load_bitmap(int id);
QImage res_load_icon(int id);
