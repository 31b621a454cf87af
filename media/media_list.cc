/*
 * Keeps a circular doubly linked list with the head node as sentinel, so an empty list's head
 * points to itself both ways. init_list_head must come first, because it creates the head's mutex.
 * Add, insert, delete and the empty check each hold that mutex for the whole operation.
 * deinit_list_head only resets the head's links, so nodes still linked keep pointing into it.
 */
#include "media/media_list.h"

#include <cstdio>

#include "core/log.h"

namespace {
// Returns true and logs when given a null pointer, so each entry point returns -1 (or true for
// list_empty) before touching it.
bool NullNode(const void* p) {
  if (p == nullptr) {
    MAIN_LOG("[%s]: list node is null\n");
    return true;
  }
  return false;
}

// Holds the head's mutex for a scope, and the destructor also unlocks on each early return.
struct HeadLock {
  explicit HeadLock(LIST_NODE_S* h) : head(h) { pthread_mutex_lock(&head->mutex); }
  ~HeadLock() { pthread_mutex_unlock(&head->mutex); }
  LIST_NODE_S* head;
};
}  // namespace

int32_t init_list_head(LIST_NODE_S* pstHead) {
  if (NullNode(pstHead)) return -1;
  std::snprintf(pstHead->azName, sizeof pstHead->azName, "%s", "head");
  pthread_mutex_init(&pstHead->mutex, nullptr);
  pstHead->pstNext = pstHead;
  pstHead->pstPrev = pstHead;
  return 0;
}

int32_t deinit_list_head(LIST_NODE_S* pstHead) {
  if (NullNode(pstHead)) return -1;
  pstHead->pstNext = pstHead;
  pstHead->pstPrev = pstHead;
  pthread_mutex_destroy(&pstHead->mutex);
  return 0;
}

int32_t add_list_node(LIST_NODE_S* pstHead, LIST_NODE_S* pstNode) {
  if (NullNode(pstHead) || NullNode(pstNode)) return -1;
  HeadLock lock(pstHead);
  pstNode->pstNext = pstHead->pstNext;
  pstNode->pstPrev = pstHead;
  pstHead->pstNext->pstPrev = pstNode;
  pstHead->pstNext = pstNode;
  return 0;
}

int32_t add_list_tail_node(LIST_NODE_S* pstHead, LIST_NODE_S* pstNode) {
  if (NullNode(pstHead) || NullNode(pstNode)) return -1;
  HeadLock lock(pstHead);
  LIST_NODE_S* last = pstHead;
  while (last->pstNext != pstHead) last = last->pstNext;
  pstNode->pstPrev = last;
  pstNode->pstNext = pstHead;
  last->pstNext = pstNode;
  pstHead->pstPrev = pstNode;
  return 0;
}

int32_t insert_list_node(LIST_NODE_S* pstHead, LIST_NODE_S* pstAt, LIST_NODE_S* pstNode, int32_t bAfter) {
  if (NullNode(pstHead) || NullNode(pstAt) || NullNode(pstNode)) return -1;
  HeadLock lock(pstHead);
  LIST_NODE_S* prev = bAfter ? pstAt : pstAt->pstPrev;
  LIST_NODE_S* next = prev->pstNext;
  pstNode->pstPrev = prev;
  pstNode->pstNext = next;
  prev->pstNext = pstNode;
  next->pstPrev = pstNode;
  return 0;
}

int32_t del_list_node(LIST_NODE_S* pstHead, LIST_NODE_S* pstNode) {
  if (NullNode(pstHead) || NullNode(pstNode)) return -1;
  HeadLock lock(pstHead);
  for (LIST_NODE_S* n = pstHead->pstNext; n != pstHead; n = n->pstNext) {
    if (n == pstNode) {
      n->pstPrev->pstNext = n->pstNext;
      n->pstNext->pstPrev = n->pstPrev;
      // The removed node is left linked to itself, so it reads as a one-node ring rather than
      // keeping stale neighbours.
      n->pstNext = n;
      n->pstPrev = n;
      return 0;
    }
  }
  return -1;
}

bool list_empty(LIST_NODE_S* pstHead) {
  if (NullNode(pstHead)) return true;
  HeadLock lock(pstHead);
  return pstHead->pstNext == pstHead;
}
