// The shell's process-wide objects.
#pragma once

#include <mutex>

class CPagewellDoc;
class CMainFrame;
class file_version_info;
class task_image_list;

extern CPagewellDoc* g_pDoc;
// Set and cleared under g_frame_guard, which the engine's posts take too.
extern CMainFrame* g_pMainFrame;
extern std::mutex g_frame_guard;
extern task_image_list* g_taskImageList;
extern file_version_info* g_versionInfo;
