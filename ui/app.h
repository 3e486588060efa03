// The application object: start-up in order, the About box, shut-down.
#pragma once

#include <memory>

#include "platform/file/instance_lock.h"

class CPagewellDoc;
class CMainFrame;
class qvdoc_run_factory;

class CPagewellApp {
public:
    CPagewellApp();
    ~CPagewellApp();

    // Start-up; false when the program is to end without a window. The
    // QApplication must exist.
    bool InitInstance();
    // Destroys frame and document (after the frame was closed).
    void ExitInstance();
    void OnAppAbout();

    // The run factory the engine uses; set before InitInstance.
    qvdoc_run_factory* run_factory = nullptr;
    // How long the splash stays (tests shorten it).
    int splash_ms = 1200;

    CPagewellDoc* doc() const { return doc_.get(); }
    CMainFrame* frame() const { return frame_.get(); }

    static constexpr const char* k_singleton_name = "Quorvel_Pagewell_Singleton";

private:
    // Takes the store's lock; false (said) when another server holds it.
    bool own_store();

    instance_lock instance_;
    // One server owns the task store: the lock of its folder.
    instance_lock store_;
    bool ole_ = false;
    std::unique_ptr<CPagewellDoc> doc_;
    std::unique_ptr<CMainFrame> frame_;
};

class QWidget;
void show_about_box(QWidget* owner, int icon_id, int template_id = 0);
void show_splash(QWidget* owner, int bitmap_id, int duration_ms = 1200);
