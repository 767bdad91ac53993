#pragma once
// The idle loop's view of the tick: a CPU that goes idle may stop its tick and restarts it
// when it leaves; idle routines that stop the local timer ask for the broadcast device.
#include "irq_time/time/clock_event.h"
#include "irq_time/time/tick_layer.h"
