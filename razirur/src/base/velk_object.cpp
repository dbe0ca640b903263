/*
 * Implements the reference count that plain structures carry in their first member. Init sets the
 * count to 1 and chooses the destroy routine; ref and unref then change the count under the
 * object's own mutex. The unref that brings it to zero releases the mutex and runs the destroy
 * routine. With the default routine the memory goes to free(), so the structure must come from
 * malloc or a relative.
 */
#include "velk_object.h"

#include <cstdlib>
#include <cstring>

#include "velk_log.h"
#include "velk_utils.h"

static void velk_object_default_destroy(velk_object* object)
{
    velk_object_deinit(object);
    free(object);
}

velk_object* velk_object_init(velk_object* object, velk_object_destroy_f destroy)
{
    VELK_ASSUME(object != NULL, nullptr);
    object->destroy = destroy ? destroy : velk_object_default_destroy;
    object->refcount = 1;
    int err = pthread_mutex_init(&object->mutex, nullptr);
    if (err != 0)
        velk_log(VELK_LOG_ERROR, "[object]: Failed to initialize mutex (error %d)\n", err);
    return object;
}

void velk_object_deinit(velk_object* object)
{
    VELK_ASSUME_VOID(object != NULL);
    int err = pthread_mutex_destroy(&object->mutex);
    if (err != 0)
        velk_log(VELK_LOG_ERROR, "[object]: Failed to destroy mutex (error %d)\n", err);
}

static bool velk_object_lock(velk_object* object)
{
    int err = pthread_mutex_lock(&object->mutex);
    if (err == 0)
        return true;
    velk_log(VELK_LOG_ERROR, "[object]: Could not lock object %p mutex: %s\n", (void*)object, strerror(err));
    return false;
}

static void velk_object_unlock(velk_object* object)
{
    int err = pthread_mutex_unlock(&object->mutex);
    if (err != 0)
        velk_log(VELK_LOG_ERROR, "[object]: Could not unlock object %p mutex: %s\n", (void*)object, strerror(err));
}

velk_object* velk_object_ref_internal(velk_object* object, const char*, int, const char*)
{
    VELK_ASSUME(object != NULL, nullptr);
    // When the lock fails, the count is unchanged and null tells the caller that no reference was
    // taken.
    if (!velk_object_lock(object))
        return nullptr;
    object->refcount++;
    velk_object_unlock(object);
    return object;
}

void velk_object_unref_internal(velk_object* object, const char*, int, const char*)
{
    VELK_ASSUME_VOID(object != NULL);
    if (!velk_object_lock(object))
        return;
    // Decided under the lock, so one thread alone sees zero: from a count of 2, the first unref
    // leaves 1 and the second gets true.
    bool last = --object->refcount == 0;
    // Unlocked before the destroy routine runs, because destroying a locked mutex is undefined.
    velk_object_unlock(object);
    if (last)
        object->destroy(object);
}
