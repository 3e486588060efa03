// The task list: one row per task, seven columns with state icons.
#pragma once

#include <QLocale>
#include <QTreeWidget>
#include <cstdint>
#include <functional>
#include <string>
#include <unordered_map>

class CPagewellDoc;
class qvdoc_task;

// What a row shows of its task, copied under the engine's lock so that the
// cells can be written after it is let go.
struct task_row_data {
    std::uint32_t id = 0;
    std::uint32_t state = 0;
    std::uint32_t flags = 0;
    std::string name;  // the last component of SrcPath
    std::string destination;
    std::uint32_t last_print = 0, last_upload = 0, last_mail = 0, next_run = 0, last_run = 0;

    // The caller holds the engine's lock.
    static task_row_data of(const qvdoc_task& task);
};

class CTaskListView : public QTreeWidget {
public:
    // Roles under which each cell keeps the image and overlay it shows.
    static constexpr int image_role = Qt::UserRole + 1;
    static constexpr int overlay_role = Qt::UserRole + 2;
    // Role of column 0 that holds the task id.
    static constexpr int id_role = Qt::UserRole;

    explicit CTaskListView(QWidget* parent = nullptr);
    ~CTaskListView() override;

    bool Create();
    void OnInitialUpdate(CPagewellDoc* doc);
    void OnUpdate();
    // These read the task: the caller holds the engine's lock.
    void InsertTask(qvdoc_task* task);
    void UpdateTask(qvdoc_task* task);
    void DeleteTask(qvdoc_task* task);
    // The rows from their copies, without the lock.
    void InsertRow(const task_row_data& row);
    void UpdateRow(const task_row_data& row);
    // The id of the selected row's task, -1 without one.
    std::int64_t GetSelectedTaskId() const;
    // The first row whose task id is the task's, null when there is none.
    QTreeWidgetItem* FindTaskRow(const qvdoc_task* task) const;
    QTreeWidgetItem* FindTaskRow(std::uint32_t id) const;
    // Writes the seven cells; a null item appends a new row at the end.
    void SetTaskRow(QTreeWidgetItem* item, const task_row_data& row);
    void OnHelpFinder();
    // A double-click at a point of the viewport: edit the task there, or create one.
    void OnDblclk(const QPoint& pos);

    // The column widths for a client area width w and the width that a time
    // column needs (never below 0); together they are w.
    static void column_widths(int w, int time_width, int out[7]);
    // The width that shows a date and time and the time columns' captions.
    int time_column_width() const;
    // A time cell's text: the local date and time in the chosen language, empty for 0.
    static QString time_text(std::uint32_t t);
    static QString time_text(std::uint32_t t, const QLocale& locale, const QString& format);

    // Opens the help file (path, working folder); false when it cannot start
    // to, with why in the text it is given. A launcher that fails later
    // reports through show_help_error.
    std::function<bool(const QString&, const QString&, QString&)> open_help;
    // The program that opens the help with the user's browser.
    QString help_launcher = QStringLiteral("xdg-open");
    // "Error opening help file", and on a line of its own the file and why.
    void show_help_error(const QString& path, const QString& why);

protected:
    void mouseDoubleClickEvent(QMouseEvent* event) override;

private:
    // Removes every row.
    void clear_rows();

    CPagewellDoc* doc_ = nullptr;
    bool columns_made_ = false;
    // The first row of each task id, so that a refresh of every row costs
    // what the rows cost and not the square of their number.
    std::unordered_map<std::uint32_t, QTreeWidgetItem*> rows_by_id_;
    QString time_language_, time_format_;
    QLocale time_locale_;
};
