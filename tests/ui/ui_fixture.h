// A headless application, fresh program, registry and runtime folders, and a
// message box sink that records each box and answers as the test says.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <QApplication>
#include <QClipboard>
#include <QLineEdit>
#include <QTest>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/registry/registry.h"
#include "platform/registry/regfile.h"
#include "server/message_box.h"
#include "tests/support/temp_folder.h"

inline QApplication* ui_test_application() {
    static QApplication* app = [] {
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        static int argc = 1;
        static char name[] = "test_ui";
        static char* argv[] = {name, nullptr};
        return new QApplication(argc, argv);
    }();
    return app;
}

// What an operator pasted from elsewhere into a field: a NUL, other control
// characters, a tab and a line break in the middle of a path.
inline const QString k_pasted_controls = QString::fromUtf8("reports/good\0.htm\x01\x02\t\x1b\x7f\r\nX", 25);

// Replaces the text of a field as the operator does: select all, paste (a
// read-only field gets it as its Browse button would put it).
inline void paste_into(QLineEdit* field, const QString& text) {
    if (field->isReadOnly()) {
        field->setText(text);
        return;
    }
    QGuiApplication::clipboard()->setText(text);
    field->setFocus();
    QTest::keyClick(field, Qt::Key_A, Qt::ControlModifier);
    QTest::keyClick(field, Qt::Key_V, Qt::ControlModifier);
}

class ui_test : public ::testing::Test {
protected:
    void SetUp() override {
        ui_test_application();
        root_ = dir_.path();
        for (const char* sub : {"/home", "/registry", "/run"}) std::filesystem::create_directories(root_ + sub);
        ::chmod((root_ + "/run").c_str(), 0700);
        setenv("PAGEWELL_HOME", (root_ + "/home").c_str(), 1);
        setenv("PAGEWELL_REGISTRY", (root_ + "/registry").c_str(), 1);
        setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
        // The program chooses its language from these; the tests read English.
        setenv("LANG", "C", 1);
        unsetenv("LC_ALL");
        unsetenv("LC_MESSAGES");
        reg_close_hives();
        old_sink_ = set_message_box_sink([this](const message_box_request& r) {
            boxes_.push_back(r);
            return answer_;
        });
    }
    void TearDown() override {
        set_message_box_sink(old_sink_);
        reg_close_hives();
    }

    // Stores tasks: one line per task, "id flags start period src dst".
    void store_tasks(const std::vector<std::tuple<unsigned, unsigned, unsigned, unsigned, std::string, std::string>>& tasks) {
        std::string text = "REGEDIT4\n\n[HKEY_LOCAL_MACHINE\\Software\\Bellwick\\QUORVEL\\5.0\\Pagewell\\TaskList]\n\n";
        char buf[64];
        for (const auto& [id, flags, start, period, src, dst] : tasks) {
            text += "[HKEY_LOCAL_MACHINE\\Software\\Bellwick\\QUORVEL\\5.0\\Pagewell\\TaskList\\" + std::to_string(id) + "]\n";
            std::snprintf(buf, sizeof buf, "\"Flags\"=dword:%08x\n", flags);
            text += buf;
            std::snprintf(buf, sizeof buf, "\"Start\"=dword:%08x\n", start);
            text += buf;
            std::snprintf(buf, sizeof buf, "\"Period\"=dword:%08x\n", period);
            text += buf;
            text += "\"SrcPath\"=\"" + src + "\"\n\"DstPath\"=\"" + dst + "\"\n\n";
        }
        std::string error;
        ASSERT_TRUE(reg_import_text(text, error)) << error;
    }

    temp_folder dir_;
    std::string root_;
    std::vector<message_box_request> boxes_;
    int answer_ = IDNO;
    message_box_sink old_sink_;
};
