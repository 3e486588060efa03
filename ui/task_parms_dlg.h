// Dialog 132, "Task parameters": one task's settings on a copy.
#pragma once

#include <QDialog>
#include <QString>
#include <QStringList>
#include <functional>

#include "res/res.h"
#include "server/task.h"

class QCheckBox;
class QDialogButtonBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QRadioButton;
class QTimeEdit;

class CTaskParmsDlg : public QDialog {
public:
    explicit CTaskParmsDlg(QWidget* parent = nullptr);
    ~CTaskParmsDlg() override;

    void OnInitDialog();
    void UpdateControls();
    void OnOK();
    void OnBrowseTemplate();
    void OnBrowseOutput();
    void OnServerSetup();
    void OnMailSetup();
    void OnSelectChannel();

    // The control with that resource id.
    QWidget* control(int id) const;

    qvdoc_task_settings settings;

    // Choosing a file (parent, start folder, start name, filter in Qt's form,
    // programs only); empty when cancelled. Tests replace it.
    static std::function<QString(QWidget*, const QString&, const QString&, const QString&, bool)> choose_file;
    // The settings dialogs of the three blocks: true when closed with OK.
    static std::function<bool(QWidget*, qvdoc_ftp_settings&)> ftp_setup;
    static std::function<bool(QWidget*, qvdoc_mail_settings&)> mail_setup;
    static std::function<bool(QWidget*, qvdoc_cmd_settings&)> channel_setup;

protected:
    void accept() override { OnOK(); }

private:
    QString browse(const QString& current);
    // The dialog's parts, top to bottom, each with its own signals connected.
    QGridLayout* createFileRows();
    QGroupBox* createGenerationBox();
    QGroupBox* createProcessingBox();
    QDialogButtonBox* createButtonBox();

    QLineEdit* src_;
    QLineEdit* dst_;
    QCheckBox* scheduled_;
    QRadioButton* daily_;
    QRadioButton* periodic_;
    QRadioButton* shifts_;
    QTimeEdit* start_;
    QTimeEdit* period_;
    QPlainTextEdit* shift_text_;
    QListWidget* weekdays_;
    QListWidget* monthdays_;
    QCheckBox* by_command_;
    QCheckBox* print_;
    QCheckBox* delete_after_;
    QCheckBox* publish_;
    QCheckBox* mail_;
    QPushButton* ok_;
    bool start_changed_ = false;
    bool period_changed_ = false;
};

// The folder of the template that Browse chose last.
extern QString g_lastBrowseFolder;

// The seven weekday names, Monday first, from the string table.
QStringList weekday_names();
void set_time_picker_seconds(QTimeEdit* picker, unsigned seconds);
unsigned get_time_picker_seconds(const QTimeEdit* picker);
// The output file proposed for a chosen template: "_out" before the name's last '.'.
QString propose_output_path(const QString& template_path);
// "Desc|pattern;pattern|...||" as a Qt file dialog filter.
QString qt_file_filter(const QString& filter);
