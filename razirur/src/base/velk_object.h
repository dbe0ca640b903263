#ifndef VELK_OBJECT_H
#define VELK_OBJECT_H

#include <pthread.h>

/* Header of the engine's reference-counted plain structures. Put it first in the structure;
 * the destroy routine runs once, outside the mutex, on the thread that drops the last
 * reference. */
struct velk_object;
typedef void (*velk_object_destroy_f)(velk_object* object);

struct velk_object {
    velk_object_destroy_f destroy;
    pthread_mutex_t mutex;
    int refcount;
};

/* Sets the count to 1. A null destroy routine means velk_object_deinit followed by free(). */
velk_object* velk_object_init(velk_object* object, velk_object_destroy_f destroy);
void velk_object_deinit(velk_object* object);

/* The call site arguments only identify the caller; use the macros below. */
velk_object* velk_object_ref_internal(velk_object* object, const char* file, int line, const char* function);
void velk_object_unref_internal(velk_object* object, const char* file, int line, const char* function);

#define velk_object_ref(object) \
    velk_object_ref_internal((velk_object*)(object), __FILE__, __LINE__, __func__)
#define velk_object_unref(object) \
    velk_object_unref_internal((velk_object*)(object), __FILE__, __LINE__, __func__)

#endif
