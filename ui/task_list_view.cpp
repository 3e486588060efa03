/*
 * Shows one row per task and keeps rows_by_id_ in step with the tree, so a row is found by its
 * task id without a scan. Tasks are copied into task_row_data and SetTaskRow writes the cells from
 * the copy, for a full rebuild as for a single insert or update. Create sets up the tree;
 * OnInitialUpdate then binds the document, sizes the columns once and fills the rows.
 * Double-clicks go back to the document, and help opens in a separate process whose failures end
 * in a message box.
 */
#include "ui/task_list_view.h"

#include <QApplication>
#include <QDateTime>
#include <QFileInfo>
#include <QHeaderView>
#include <QLayout>
#include <QMouseEvent>
#include <QStyle>
#include <QProcess>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include "server/message_box.h"
#include "core/path.h"
#include "server/program_path.h"
#include "server/strings.h"
#include "server/task.h"
#include "server/task_manager.h"
#include "ui/doc.h"
#include "ui/globals.h"
#include "ui/task_image_list.h"
#include "ui/ui_text.h"

namespace {

// In column order. time_column_width relies on entries 5 and 6 being the captions of the two time
// columns.
constexpr std::uint32_t k_column_captions[7] = {33447, 33448, 33458, 33459, 33460, 33449, 33450};

void set_cell_image(QTreeWidgetItem* item, int col, int image, bool overlay) {
    // An icon is no value that the item can compare: an unchanged cell would be drawn again.
    const QVariant was = item->data(col, CTaskListView::image_role);
    // The isValid test matters for a new cell: its missing value converts to 0, so image 0 without
    // overlay would pass as already shown and the cell would get no icon.
    if (was.isValid() && was.toInt() == image && item->data(col, CTaskListView::overlay_role).toInt() == (overlay ? 1 : 0))
        return;
    item->setData(col, CTaskListView::image_role, image);
    item->setData(col, CTaskListView::overlay_role, overlay ? 1 : 0);
    item->setIcon(col, g_taskImageList ? g_taskImageList->icon(image, overlay ? 1 : 0) : QIcon());
}

}  // namespace

CTaskListView::CTaskListView(QWidget* parent) : QTreeWidget(parent) {
    setObjectName(QStringLiteral("task_list"));
    open_help = [this](const QString& path, const QString& folder, QString& why) {
        if (!QFileInfo::exists(path)) {
            why = QString::fromLocal8Bit(std::strerror(ENOENT));
            return false;
        }
        // The launcher answers whether it could open the file only when it
        // ends: a failure then gets the same box as a missing file.
        auto* launcher = new QProcess(this);
        // Read at each call, so a change of help_launcher after construction takes effect.
        launcher->setProgram(help_launcher);
        launcher->setArguments({path});
        launcher->setWorkingDirectory(folder);
        // With an empty standard input the launcher cannot sit waiting for something to be typed.
        launcher->setStandardInputFile(QProcess::nullDevice());
        connect(launcher, &QProcess::finished, this, [this, launcher, path](int code, QProcess::ExitStatus status) {
            launcher->deleteLater();
            if (status != QProcess::NormalExit)
                show_help_error(path, launcher->program() + QStringLiteral(" ended abnormally"));
            else if (code != 0)
                show_help_error(path, launcher->program() + QStringLiteral(" ended with exit code ") + QString::number(code));
        });
        launcher->start();
        if (!launcher->waitForStarted()) {
            why = launcher->program() + QStringLiteral(" could not be started: ") + launcher->errorString();
            // A process that failed to start emits no finished signal, so the deleteLater above
            // would not run for it.
            delete launcher;
            return false;
        }
        return true;
    };
}

CTaskListView::~CTaskListView() {
    // The document may already point to another view; that pointer must survive.
    if (doc_ && doc_->view == this) doc_->view = nullptr;
}

bool CTaskListView::Create() {
    setColumnCount(7);
    setRootIsDecorated(false);
    setItemsExpandable(false);
    // Lets Qt take one row's height for all, which spares measuring each row in a long list.
    setUniformRowHeights(true);
    setSelectionMode(QAbstractItemView::SingleSelection);
    setSelectionBehavior(QAbstractItemView::SelectRows);
    // Rows stay in the order in which they were added; SetTaskRow appends and relies on nothing
    // moving them.
    setSortingEnabled(false);
    setIconSize(QSize(16, 15));
    header()->setSectionsClickable(false);
    header()->setSortIndicatorShown(false);
    header()->setStretchLastSection(false);
    // The delivery columns are narrower than the style's least section: without
    // this they would grow and push the last column out of the window.
    header()->setMinimumSectionSize(8);
    header()->setDefaultAlignment(Qt::AlignLeft | Qt::AlignVCenter);
    return true;
}

// With w = 600 and time_width = 150 the first cut is 90, 210, three times 20, and r = 240 for the
// two time columns. They lack 60, of which 42 comes from the second column and 18 from the first,
// giving 72, 168, 60 in all and 150 each: 600 again.
void CTaskListView::column_widths(int w, int time_width, int out[7]) {
    out[0] = w * 15 / 100;
    out[1] = w * 35 / 100;
    out[2] = out[3] = out[4] = 20;
    // The 60 is the three delivery columns. In a narrow window r can be negative: w = 100 gives
    // 100 - 15 - 35 - 60 = -10.
    int r = w - out[0] - out[1] - 60;
    // A date and time must fit in each time column: what they lack comes from
    // the two path columns in their proportion, and the widths still add up to w.
    int lack = time_width > 0 ? 2 * time_width - std::max(r, 0) : 0;
    if (lack > 0) {
        // 35 and 50 repeat the 15 to 35 split above. Each share is capped at what its column has,
        // so neither path column goes below 0.
        int from1 = std::min(lack * 35 / 50, out[1]);
        int from0 = std::min(lack - from1, out[0]);
        out[1] -= from1;
        out[0] -= from0;
        // A negative r is made up first: from -10, taking all 35 and 15 leaves 40, or 20 for each
        // time column.
        r += from0 + from1;
    }
    out[5] = r / 2;
    // The last column takes the odd pixel: r = 341 gives 170 and 171.
    out[6] = r - r / 2;
    // In a very narrow window r can still be negative here, and a negative width must not reach
    // setColumnWidth.
    for (int i = 0; i < 7; ++i) out[i] = std::max(out[i], 0);
}

int CTaskListView::time_column_width() const {
    // The widest of a late date and time and the two captions, with the
    // margins that the style puts around a cell's and a caption's text.
    const QDateTime sample(QDate(2026, 12, 28), QTime(23, 58, 58));
    int text = fontMetrics().horizontalAdvance(ui_locale().toString(sample, ui_date_time_format()));
    int cell_margin = 2 * (style()->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, this) + 1) + 8;
    int caption_margin = 2 * style()->pixelMetric(QStyle::PM_HeaderMargin, nullptr, header()) + 8;
    int needed = text + cell_margin;
    // The captions are measured in the header's own font, which may differ from that of the cells.
    for (std::uint32_t id : {k_column_captions[5], k_column_captions[6]})
        needed = std::max(needed, header()->fontMetrics().horizontalAdvance(ui_string(id)) + caption_margin);
    return needed;
}

void CTaskListView::OnInitialUpdate(CPagewellDoc* doc) {
    doc_ = doc;
    if (doc_) doc_->view = this;
    // Later calls keep the widths as they are, including those the user has dragged.
    if (!columns_made_) {
        QStringList captions;
        for (std::uint32_t id : k_column_captions) captions << ui_string(id);
        setHeaderLabels(captions);
        // The client area as the window's layout leaves it, not as it was before.
        if (QWidget* w = window(); w && w->layout()) w->layout()->activate();
        int widths[7];
        column_widths(viewport()->width(), time_column_width(), widths);
        for (int i = 0; i < 7; ++i) setColumnWidth(i, widths[i]);
        columns_made_ = true;
    }
    OnUpdate();
}

void CTaskListView::clear_rows() {
    // Emptied together with the tree: clear deletes the items, and a pointer left in the map would
    // dangle.
    rows_by_id_.clear();
    clear();
}

// Rebuilds everything from scratch, so the selection is lost; UpdateRow changes one row in place
// and keeps it.
void CTaskListView::OnUpdate() {
    clear_rows();
    if (!doc_) return;
    std::vector<task_row_data> rows;
    {
        // The inner block ends the lock before any cell is written, so threads that need the
        // engine do not wait for the drawing work.
        CriticalSectionLock lock(doc_->engine().lock());
        rows.reserve(doc_->engine().tasks().size());
        for (const auto& task : doc_->engine().tasks()) rows.push_back(task_row_data::of(*task));
    }
    for (const task_row_data& row : rows) SetTaskRow(nullptr, row);
}

void CTaskListView::InsertTask(qvdoc_task* task) {
    if (task) InsertRow(task_row_data::of(*task));
}

void CTaskListView::UpdateTask(qvdoc_task* task) {
    if (task) UpdateRow(task_row_data::of(*task));
}

void CTaskListView::InsertRow(const task_row_data& row) { SetTaskRow(nullptr, row); }

void CTaskListView::UpdateRow(const task_row_data& row) {
    // An id without a row is ignored, not inserted, so a late update cannot bring back a deleted
    // row.
    if (QTreeWidgetItem* item = FindTaskRow(row.id)) SetTaskRow(item, row);
}

void CTaskListView::DeleteTask(qvdoc_task* task) {
    QTreeWidgetItem* item = FindTaskRow(task);
    if (!item) return;
    const std::uint32_t id = task->Id;
    // Deleting the item also takes it out of the tree, so the search below cannot find it again.
    // With two rows of id 7, the first goes and the map then points to the second.
    delete item;
    rows_by_id_.erase(id);
    // Another row of the same id, should the store have given two tasks one.
    for (int i = 0; i < topLevelItemCount(); ++i) {
        if (topLevelItem(i)->data(0, id_role).toUInt() == id) {
            rows_by_id_.emplace(id, topLevelItem(i));
            break;
        }
    }
}

// The wider signed type keeps -1 apart from every id: even 4294967295 comes back as a positive
// number.
std::int64_t CTaskListView::GetSelectedTaskId() const {
    const QList<QTreeWidgetItem*> sel = selectedItems();
    if (sel.isEmpty()) return -1;
    return static_cast<std::int64_t>(sel.first()->data(0, id_role).toUInt());
}

QTreeWidgetItem* CTaskListView::FindTaskRow(const qvdoc_task* task) const {
    return task ? FindTaskRow(task->Id) : nullptr;
}

QTreeWidgetItem* CTaskListView::FindTaskRow(std::uint32_t id) const {
    auto it = rows_by_id_.find(id);
    return it == rows_by_id_.end() ? nullptr : it->second;
}

QString CTaskListView::time_text(std::uint32_t t) {
    if (!t) return QString();
    return time_text(t, ui_locale(), ui_date_time_format());
}

QString CTaskListView::time_text(std::uint32_t t, const QLocale& locale, const QString& format) {
    if (!t) return QString();
    // The value counts seconds since 1970 in UTC and is shown in the local time zone. It is
    // unsigned, so times past 2147483647 stay positive.
    QDateTime local = QDateTime::fromSecsSinceEpoch(static_cast<qint64>(t));
    if (!local.isValid()) return QString();
    return locale.toString(local, format).left(80);
}

task_row_data task_row_data::of(const qvdoc_task& task) {
    task_row_data r;
    r.id = task.Id;
    r.state = task.State;
    r.flags = task.Flags;
    const char* name = path_file_name(task.SrcPath.c_str());
    // A path that yields no file name leaves the name empty; std::string must not be assigned a
    // null pointer.
    if (name) r.name = name;
    r.destination = task.DstPath;
    r.last_print = task.LastPrint;
    r.last_upload = task.LastUpload;
    r.last_mail = task.LastMail;
    r.next_run = task.NextRun;
    r.last_run = task.LastRun;
    return r;
}

void CTaskListView::SetTaskRow(QTreeWidgetItem* item, const task_row_data& row) {
    if (!item) {
        item = new QTreeWidgetItem;
        insertTopLevelItem(topLevelItemCount(), item);
        // emplace leaves an existing entry alone, so with duplicate ids the map keeps the first
        // row, as FindTaskRow promises.
        rows_by_id_.emplace(row.id, item);
    }
    // The test for an empty format covers the first call, when the language could equal the still
    // empty time_language_.
    if (const QString language = ui_language(); language != time_language_ || time_format_.isEmpty()) {
        // The locale and its format are made once per language, not per cell.
        time_language_ = language;
        time_locale_ = ui_locale();
        time_format_ = ui_date_time_format();
    }
    auto set_time = [&](int col, std::uint32_t t) { item->setText(col, time_text(t, time_locale_, time_format_)); };
    const std::uint32_t s = row.state;
    item->setText(0, QString::fromStdString(row.name));
    item->setData(0, id_role, row.id);
    // A running generation hides both the pause and an earlier failure: a paused task that is
    // generating shows image 3 with no overlay. Otherwise the image tells paused (2) from not
    // paused (0), and the overlay marks a failure.
    if (s & TS_GENERATING)
        set_cell_image(item, 0, 3, false);
    else
        set_cell_image(item, 0, (row.flags & TF_PAUSED) ? 2 : 0, (s & TS_GENERATE_FAILED) != 0);
    item->setText(1, QString::fromStdString(row.destination));

    struct delivery {
        std::uint32_t time, running, failed;
        int idle_image, running_image;
    };
    // The order here is the column order: entry i fills column 2 + i, so the upload entry goes to
    // column 3 with image 6 when idle and 7 while running.
    const delivery d[3] = {
        {row.last_print, TS_PRINTING, TS_PRINT_FAILED, 4, 5},
        {row.last_upload, TS_UPLOADING, TS_UPLOAD_FAILED, 6, 7},
        {row.last_mail, TS_MAILING, TS_MAIL_FAILED, 20, 21},
    };
    for (int i = 0; i < 3; ++i) {
        set_time(2 + i, d[i].time);
        // As in column 0, the failure overlay shows only while the delivery is not running.
        if (s & d[i].running)
            set_cell_image(item, 2 + i, d[i].running_image, false);
        else
            set_cell_image(item, 2 + i, d[i].idle_image, (s & d[i].failed) != 0);
    }
    set_time(5, row.next_run);
    set_time(6, row.last_run);
}

void CTaskListView::OnDblclk(const QPoint& pos) {
    if (!doc_) return;
    QTreeWidgetItem* item = itemAt(pos);
    // Only the id is handed on, so the document looks the task up itself and depends on no pointer
    // kept by a row.
    if (item && indexOfTopLevelItem(item) >= 0)
        doc_->EditTask(item->data(0, id_role).toUInt());
    else
        doc_->NewTask();
}

// A left double-click is not passed to the base class, so the tree's own reaction, such as its
// itemDoubleClicked signal, does not happen.
void CTaskListView::mouseDoubleClickEvent(QMouseEvent* event) {
    if (event->button() == Qt::LeftButton)
        OnDblclk(event->position().toPoint());
    else
        QTreeWidget::mouseDoubleClickEvent(event);
}

void CTaskListView::OnHelpFinder() {
    std::string folder = program_folder();
    QString qfolder = QString::fromStdString(folder);
    // Joined without a separator, so program_folder has to return a path that ends in one.
    QString path = qfolder + QStringLiteral("qv50help.html");
    QString why;
    // With no opener set, why stays empty and the box names just the path.
    if (!open_help || !open_help(path, qfolder, why)) show_help_error(path, why);
}

void CTaskListView::show_help_error(const QString& path, const QString& why) {
    // The file tried, so that a help missing from the program's folder
    // (PAGEWELL_HOME) can be put where it is looked for.
    const QString detail = why.isEmpty() ? path : path + QStringLiteral(": ") + why;
    message_box_by_id_detail(QApplication::activeWindow(), IDS_HELP_OPEN_ERROR, IDS_ERROR_CAPTION, MB_OK | MB_ICONSTOP,
                             detail.toStdString());
}
