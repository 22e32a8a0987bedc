// Tracked allocations: every array that a codec edit builds is owned by the
// model body it belongs to and released only when that model is destroyed.
// One process-wide list of owner entries; new owners and new blocks are
// pushed at the head of their lists. Not guarded: callers must not allocate
// or destroy models from two threads at once.
#include "model_format/ozm_model.h"

#include <stdlib.h>

namespace {
AllocatedHeader* gAllocatedHeaderList = nullptr;

AllocatedHeader* findHeader(void* owner) {
    for (AllocatedHeader* h = gAllocatedHeaderList; h != nullptr; h = h->next) {
        if (h->owner == owner) return h;
    }
    return nullptr;
}
}  // namespace

extern "C" {

AllocatedMemory** findAllocatedList(void* owner) {
    AllocatedHeader* h = findHeader(owner);
    return h != nullptr ? &h->blocks : nullptr;
}

AllocatedHeader* createAllocatedHeader(void* owner) {
    AllocatedHeader* h = static_cast<AllocatedHeader*>(malloc(sizeof(AllocatedHeader)));
    if (h == nullptr) return nullptr;
    h->owner = owner;
    h->blocks = nullptr;
    h->next = nullptr;
    return h;
}

AllocatedMemory** insertAllocatedHeader(void* owner) {
    AllocatedHeader* h = createAllocatedHeader(owner);
    if (h == nullptr) return nullptr;
    h->next = gAllocatedHeaderList;
    gAllocatedHeaderList = h;
    return &h->blocks;
}

AllocatedMemory** findOrInsertAllocatedList(void* owner) {
    AllocatedMemory** list = findAllocatedList(owner);
    return list != nullptr ? list : insertAllocatedHeader(owner);
}

int32_t insertAllocatedMemory(AllocatedMemory** list, void* block) {
    if (list == nullptr) return OZM_ERR_FAILURE;
    AllocatedMemory* node = static_cast<AllocatedMemory*>(malloc(sizeof(AllocatedMemory)));
    if (node == nullptr) return OZM_ERR_FAILURE;
    node->block = block;
    node->next = *list;
    *list = node;
    return OZM_OK;
}

void destoryAllocatedMemoryHeader(void* owner) {
    for (AllocatedHeader** link = &gAllocatedHeaderList; *link != nullptr; link = &(*link)->next) {
        if ((*link)->owner == owner) {
            AllocatedHeader* h = *link;
            *link = h->next;
            free(h);
            return;
        }
    }
}

void destroyAllocatedMemory(AllocatedMemory* node) {
    if (node == nullptr) return;
    free(node->block);
    free(node);
}

void destoryAllocatedMemoryAll(AllocatedMemory** list) {
    if (list == nullptr) return;
    AllocatedMemory* node = *list;
    while (node != nullptr) {
        AllocatedMemory* next = node->next;
        destroyAllocatedMemory(node);
        node = next;
    }
    *list = nullptr;
}

void* ozm_malloc(void* owner, int32_t size) {
    if (size < 0) return nullptr;
    AllocatedMemory** list = findOrInsertAllocatedList(owner);
    if (list == nullptr) return nullptr;
    // A zero-byte request still gets a distinct block, so callers can tell
    // success from failure.
    void* block = malloc(size == 0 ? 1 : static_cast<size_t>(size));
    if (block == nullptr) return nullptr;
    if (insertAllocatedMemory(list, block) != OZM_OK) {
        free(block);
        return nullptr;
    }
    return block;
}

uint32_t ozm_allocated_owner_count(void) {
    uint32_t n = 0;
    for (AllocatedHeader* h = gAllocatedHeaderList; h != nullptr; h = h->next) ++n;
    return n;
}

// Releases every block of an owner, then its entry.
void ozm_release_owner(void* owner) {
    destoryAllocatedMemoryAll(findAllocatedList(owner));
    destoryAllocatedMemoryHeader(owner);
}

}  // extern "C"
