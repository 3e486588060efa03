// The task list: one row per task, seven columns with state icons.
#pragma once

#include <QTreeWidget>
#include <cstdint>
#include <functional>

class CPagewellDoc;
class qvdoc_task;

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
    void InsertTask(qvdoc_task* task);
    void UpdateTask(qvdoc_task* task);
    void DeleteTask(qvdoc_task* task);
    // The id of the selected row's task, -1 without one.
    std::int64_t GetSelectedTaskId() const;
    int FindTaskRow(const qvdoc_task* task) const;
    void SetTaskRow(int row, const qvdoc_task* task);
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
    CPagewellDoc* doc_ = nullptr;
    bool columns_made_ = false;
};
