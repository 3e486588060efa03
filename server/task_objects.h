// The per-run objects a task holds and its command link. The run, the data
// source and the command link fill these classes in; the task only holds and
// releases them.
#pragma once

#include "core/rc.h"

class qvdoc_processor : public rc_object {};
class qvdoc_data_source : public rc_object {};
class qvdoc_data_link : public rc_object {};
class qvdoc_cmd_link : public rc_object {};
