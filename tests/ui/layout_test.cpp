// Every window in every language fits a screen of 800 by 600 and shows each
// text whole.
#include <QAbstractButton>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QTreeWidget>

#include "tests/ui/ui_fixture.h"
#include "tests/ui/window_tour.h"
#include "ui/ui_text.h"

namespace {

// Measures the laid-out windows in each tour language and compares list dates with fixed strings.
// SetUp registers the servers and stores the tour's tasks after the base fixture is up. The size
// test then gives tour_windows a callback that receives each visited window, passes it to
// expect_texts_fit and checks the list's columns or the outer size. The chosen translation is
// process state that outlives a test, so TearDown puts "C" back.
class layout_test : public ui_test {
protected:
    void SetUp() override {
        ui_test::SetUp();
        qv_register_servers();
        qv_register_ui_servers();
        std::string error;
        ASSERT_TRUE(tour_store_tasks(root_, error)) << error;
    }
    void TearDown() override {
        install_translations(QStringLiteral("C"));
        ui_test::TearDown();
    }
    const std::string project_ = PAGEWELL_SOURCE_DIR "/monitor/demo/demo.qvp";
};

// What a window manager's frame adds around a dialog, at most.
constexpr int k_frame_width = 8, k_frame_height = 32;

void expect_texts_fit(QWidget* window, const std::string& where) {
    for (QLabel* l : window->findChildren<QLabel*>()) {
        // isVisibleTo asks whether the label would show once the window does, so hidden pages are
        // skipped even if the window itself is not on screen.
        if (!l->isVisibleTo(window) || l->text().isEmpty()) continue;
        // The minimum size hint comes from the text and font, so a translation too long for its
        // place gives a width below the hint.
        EXPECT_GE(l->width(), l->minimumSizeHint().width()) << where << ": label " << l->text().toStdString();
        EXPECT_GE(l->height(), l->minimumSizeHint().height()) << where << ": label " << l->text().toStdString();
    }
    for (QAbstractButton* b : window->findChildren<QAbstractButton*>()) {
        if (!b->isVisibleTo(window) || b->text().isEmpty()) continue;
        EXPECT_GE(b->width(), b->minimumSizeHint().width()) << where << ": button " << b->text().toStdString();
    }
    for (QGroupBox* g : window->findChildren<QGroupBox*>())
        EXPECT_GE(g->width(), g->minimumSizeHint().width()) << where << ": group " << g->title().toStdString();
}

TEST_F(layout_test, EveryWindowFitsASmallScreenAndShowsItsTextsWholeInEveryLanguage) {
    for (const char* language : k_tour_languages) {
        int visited = 0;
        // The lambda returns void, as the ASSERT inside it requires; a failed one leaves only this
        // call.
        ASSERT_TRUE(tour_windows(language, project_, [&](const QString& name, QWidget* w) {
            ++visited;
            const std::string where = std::string(language) + " " + name.toStdString();
            expect_texts_fit(w, where);
            if (name == QLatin1String("main")) {
                auto* view = w->findChild<QTreeWidget*>(QStringLiteral("task_list"));
                ASSERT_NE(view, nullptr);
                EXPECT_LE(view->header()->length(), view->viewport()->width()) << where << ": no horizontal scrolling";
                QHeaderView* h = view->header();
                for (int col : {5, 6}) {
                    int caption = h->fontMetrics().horizontalAdvance(view->headerItem()->text(col));
                    EXPECT_GE(h->sectionSize(col), caption) << where << ": caption of column " << col;
                    for (int r = 0; r < view->topLevelItemCount(); ++r) {
                        QString t = view->topLevelItem(r)->text(col);
                        // Cells need six pixels beyond their text: one of 110 pixels needs a
                        // section of at least 116.
                        EXPECT_GE(h->sectionSize(col), view->fontMetrics().horizontalAdvance(t) + 6)
                            << where << ": " << t.toStdString();
                    }
                }
                // An empty cell has no width and would pass the check above, so the first row must
                // hold text in both columns.
                EXPECT_FALSE(view->topLevelItem(0)->text(5).isEmpty()) << where;
                EXPECT_FALSE(view->topLevelItem(0)->text(6).isEmpty()) << where;
                return;
            }
            // With the frame taken off, the window itself may measure at most 792 by 568.
            EXPECT_LE(w->width() + k_frame_width, 800) << where;
            EXPECT_LE(w->height() + k_frame_height, 600) << where;
        })) << language;
        // Catches a tour that reports success but skipped windows; "main" counts too.
        EXPECT_EQ(visited, 8) << language;
    }
}

// The dates of the list follow the chosen language, whatever locales the C
// library has (the tests run with only the C locale).
TEST_F(layout_test, DatesFollowTheChosenLanguage) {
    const std::uint32_t t = 1766106024;  // 2025-12-19 01:00:24 UTC
    setenv("TZ", "UTC", 1);
    // The C library rereads TZ here; the expected texts below are UTC times.
    tzset();
    const std::pair<const char*, const char*> rows[] = {
        {"C", "12/19/25 1:00:24 AM"},
        {"it_IT.UTF-8", "19/12/25 01:00:24"},
        {"ru_RU.UTF-8", "19.12.2025 01:00:24"},
        {"zh_CN.UTF-8", "2025/12/19 01:00:24"},
    };
    for (const auto& [locale, text] : rows) {
        install_translations(QString::fromLatin1(locale));
        EXPECT_EQ(CTaskListView::time_text(t), QString::fromUtf8(text)) << locale;
    }
    unsetenv("TZ");
    tzset();
}

}  // namespace
