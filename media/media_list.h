// Generic circular doubly linked list with a named head as sentinel. Each operation locks the
// head's mutex.
#pragma once

#include <pthread.h>

#include <cstdint>

struct LIST_NODE_S {
  char azName[64];
  pthread_mutex_t mutex;
  LIST_NODE_S* pstNext;
  LIST_NODE_S* pstPrev;
};

int32_t init_list_head(LIST_NODE_S* pstHead);
int32_t deinit_list_head(LIST_NODE_S* pstHead);
// Inserts after the head.
int32_t add_list_node(LIST_NODE_S* pstHead, LIST_NODE_S* pstNode);
// Appends after the last node.
int32_t add_list_tail_node(LIST_NODE_S* pstHead, LIST_NODE_S* pstNode);
// Inserts before (bAfter 0) or after (bAfter 1) a node of the list.
int32_t insert_list_node(LIST_NODE_S* pstHead, LIST_NODE_S* pstAt, LIST_NODE_S* pstNode, int32_t bAfter);
// Unlinks a node found in the list: 0, or -1 when it is not there.
int32_t del_list_node(LIST_NODE_S* pstHead, LIST_NODE_S* pstNode);
// True when the list holds no node.
bool list_empty(LIST_NODE_S* pstHead);
