// A height-balanced binary search tree (an AVL tree) of items its user owns
// and orders: the tree walk keeps in it every directory a pass has queued,
// so that a directory reached again is known in log time.
#pragma once

#include "core/types.h"

namespace oak {

// A node of the tree; items are owned by the tree's user and released
// through chk_tree_destroy's callback.
struct TreeNode {
  void* item;
  s32 height;  // 1 for a leaf
  TreeNode* left;
  TreeNode* right;
};

using TreeOrder = int (*)(const void* a, const void* b);

// Inserts the item and returns the new root. An item that orders equal to
// one in the tree is not inserted (the root comes back as it was). When a
// node cannot be allocated the item is not inserted either and errno is
// ENOMEM; the root comes back as it was (null for an empty tree), so a
// caller tells the failure by chk_tree_find.
TreeNode* chk_tree_insert(TreeNode* root, void* item, TreeOrder order);
// The node whose item orders equal to `key`, or null.
TreeNode* chk_tree_find(TreeNode* root, const void* key, TreeOrder order);
// Frees every node, handing each item to `release` when it is given.
void chk_tree_destroy(TreeNode* root, void (*release)(void*));
// Orders two u64 values: -1, 0 or 1.
int chk_u64_order(const void* a, const void* b);
// Release callback for items from malloc.
void chk_item_free(void* item);

}  // namespace oak
