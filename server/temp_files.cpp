#include "server/temp_files.h"

#include "platform/file/instance_lock.h"
#include "platform/tempfile/tempfile.h"

// Looked up at each call: the environment decides, and tests change it.
std::string server_temp_folder() { return keyed_private_folder("pagewell-", instance_lock::runtime_folder()); }

void clear_server_temp_folder() { clear_folder(server_temp_folder()); }
