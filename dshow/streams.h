// The whole filter framework.
#pragma once

#include "dshow/allocator.h"
#include "dshow/amfilter.h"
#include "dshow/combase.h"
#include "dshow/guids.h"
#include "dshow/interfaces.h"
#include "dshow/mapper.h"
#include "dshow/mtype.h"
#include "dshow/seeking.h"
#include "dshow/source.h"
#include "dshow/structs.h"
#include "dshow/wxutil.h"
