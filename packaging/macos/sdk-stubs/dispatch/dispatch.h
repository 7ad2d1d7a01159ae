// dispatch/dispatch.h, macOS SDK: the serial queue the network watcher's
// store notifications are delivered on, in the shapes of Apple's Dispatch
// reference (dispatch_queue_create, dispatch_release outside Objective-C).
#pragma once

typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
typedef void* dispatch_object_t;

#define DISPATCH_QUEUE_SERIAL nullptr

extern "C" {
dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
void dispatch_release(dispatch_object_t object);
}
