// Command routing: a command id with its update state, as menus, tool bar and
// keys share it.
#pragma once

struct cmd_ui {
    bool enabled = true;
    bool checked = false;
    bool checkable = false;
};
