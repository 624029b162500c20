// Changes to an index B+tree and its walk in key order: insertion (growing
// the root, pushing its entries down into a new INDX block, splitting full
// blocks around their median), removal (from a leaf, of a block's last
// entry, of an inner entry replaced by its in-order successor), the index
// $BITMAP of used blocks, and the $I30 helpers of the directory code. Each
// lives in its own component:
//
// Results inside the index code: 0 done, -1 failed (errno set), -2 the MFT
// record cannot hold a larger root, -3 room was made (root pushed down or a
// block split) and the operation must start again from a fresh lookup.
// index_insert_entry and index_remove_name_key restart by themselves, a
// bounded number of times (a tree that never settles is EIO).
//
// Nodes are never merged: a block is given up only when it loses its last
// entry, and is then written back empty before its bit is cleared. Every
// change keeps each key reachable at every step: a copy of an entry is
// written in its new place (a root with its record) before the old one is
// cut, a failure of the second write puts the first node back, and a
// block's bit is cleared only once no node refers to it. A failed device
// write can leave a block marked in $BITMAP that no node refers to (and,
// when the write that puts a node back fails too, a key twice); it never
// loses a key.
//
//   insertion          attrs/index_insert.h
//   making room        attrs/index_split.h   (root growth, push-down, split)
//   removal            attrs/index_remove.h
//   the walk           attrs/index_walk.h
//   blocks, $BITMAP    attrs/index_bitmap.h
//
// This header gathers them for the directory and metadata stores and the
// checker, which use all of them.
#pragma once

#include "attrs/index_bitmap.h"
#include "attrs/index_insert.h"
#include "attrs/index_remove.h"
#include "attrs/index_split.h"
#include "attrs/index_walk.h"
