// Dialog 141, "E-mail settings": a task's mail settings block, on a copy.
#pragma once

#include <QDialog>
#include <QPoint>
#include <functional>

#include "server/task.h"

class QCheckBox;
class QGroupBox;
class QLineEdit;
class QPushButton;

class CMailSetupDlg : public QDialog {
public:
    explicit CMailSetupDlg(QWidget* parent = nullptr);

    void OnInitDialog();
    void OnOK();
    void OnAgentMenu();
    void BrowseAgent();
    void OnBrowseMessageFile();
    QWidget* control(int id) const;

    qvdoc_mail_settings settings;

    // Opens menu 142 at a point of the screen and answers the chosen command
    // (0 for none). Tests replace it.
    static std::function<int(QWidget* owner, const QPoint& at)> agent_menu;

protected:
    void accept() override { OnOK(); }

private:
    QGroupBox* createAgentBox();
    QGroupBox* createAddressBox();
    QGroupBox* createMessageBox();
    void browse_into(QLineEdit* edit, std::uint32_t filter_id, bool programs);

    QLineEdit* agent_;
    QLineEdit* profile_;
    QLineEdit* password_;
    QLineEdit* to_;
    QLineEdit* cc_;
    QLineEdit* bcc_;
    QLineEdit* subject_;
    QLineEdit* message_;
    QCheckBox* attach_;
    QPushButton* agent_button_;
};


// Runs the dialog over `block`; true (block changed) when it ends with OK.
bool run_mail_setup(QWidget* parent, qvdoc_mail_settings& block);
