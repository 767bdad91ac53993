#pragma once
// The idle-driver framework: a driver may take an idle CPU into a deeper state. Least form
// (base/idle_driver_least.cpp): no driver is registered.
namespace kern {

// 0 when a driver handled the idle period; nonzero when the caller must idle by itself.
int idle_driver_enter();

}  // namespace kern
