/*
 * Defines the shell's shared pointers, null until other code sets them.
 */
#include "ui/globals.h"

CPagewellDoc* g_pDoc = nullptr;
CMainFrame* g_pMainFrame = nullptr;
std::mutex g_frame_guard;
task_image_list* g_taskImageList = nullptr;
file_version_info* g_versionInfo = nullptr;
