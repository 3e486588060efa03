// Dialog 135, "FTP server setup": a task's FTP settings block, on a copy.
#pragma once

#include <QDialog>

#include "server/task.h"

class QCheckBox;
class QFormLayout;
class QLineEdit;
class QTimeEdit;

class CFtpSetupDlg : public QDialog {
public:
    explicit CFtpSetupDlg(QWidget* parent = nullptr);

    void OnInitDialog();
    void OnOK();
    QWidget* control(int id) const;

    qvdoc_ftp_settings settings;

protected:
    void accept() override { OnOK(); }

private:
    QFormLayout* createServerForm();

    QLineEdit* host_;
    QLineEdit* port_;
    QLineEdit* login_;
    QLineEdit* password_;
    QCheckBox* dialup_;
    QTimeEdit* repeat_;
    QLineEdit* subdir_;
};

// Runs the dialog over `block`; true (block changed) when it ends with OK.
bool run_ftp_setup(QWidget* parent, qvdoc_ftp_settings& block);
