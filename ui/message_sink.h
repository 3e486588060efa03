// Message boxes of the server's helpers shown as Qt message boxes.
#pragma once

void install_qt_message_box_sink();
