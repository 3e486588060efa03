// Dialog 134, "Select controlling channel": a task's command-channel block, on
// a copy, chosen through the runtime's project reader and channel dialog.
#pragma once

#include <QDialog>

#include "server/task.h"

struct IqvProject;
class QGridLayout;
class QLineEdit;
class QSpinBox;

class CCmdChannelDlg : public QDialog {
public:
    explicit CCmdChannelDlg(QWidget* parent = nullptr);
    ~CCmdChannelDlg() override;

    void OnInitDialog();
    void OnOK();
    void OnBrowseProject();
    void OnSelectChannel();
    QWidget* control(int id) const;

    qvdoc_cmd_settings settings;

protected:
    void accept() override { OnOK(); }

private:
    QGridLayout* createChannelGrid();
    // The project reader, made at the first need and kept while the dialog lives.
    IqvProject* reader();

    IqvProject* project_ = nullptr;
    QLineEdit* project_edit_;
    QLineEdit* node_edit_;
    QLineEdit* channel_edit_;
    QSpinBox* value_;
};

// Runs the dialog over `block`; true (block changed) when it ends with OK.
bool run_cmd_channel_setup(QWidget* parent, qvdoc_cmd_settings& block);
