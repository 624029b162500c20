/*
 * Insertion recurses down to an empty place, then relinks and rebalances on the way back up, so a
 * caller must store the returned root. Finds and inserts on one tree have to share the same order
 * function, since both steer by its sign. All state lives in the nodes.
 */
#include "checker/tree.h"

#include <cerrno>
#include <cstdlib>

namespace oak {

namespace {

s32 height_of(const TreeNode* n) { return n ? n->height : 0; }

// Trusts the children's stored heights, so a rotation fixes the lowered node before the lifted
// one.
void fix_height(TreeNode* n) {
  const s32 l = height_of(n->left);
  const s32 r = height_of(n->right);
  n->height = 1 + (l > r ? l : r);
}

TreeNode* rotate_right(TreeNode* n) {
  TreeNode* lifted = n->left;
  n->left = lifted->right;
  lifted->right = n;
  fix_height(n);
  fix_height(lifted);
  return lifted;
}

TreeNode* rotate_left(TreeNode* n) {
  TreeNode* lifted = n->right;
  n->right = lifted->left;
  lifted->left = n;
  fix_height(n);
  fix_height(lifted);
  return lifted;
}

}  // namespace

TreeNode* chk_tree_insert(TreeNode* root, void* item, TreeOrder order) {
  if (!root) {
    TreeNode* n = static_cast<TreeNode*>(std::calloc(1, sizeof *n));
    if (!n) {
      errno = ENOMEM;
      return nullptr;
    }
    n->item = item;
    n->height = 1;
    return n;
  }
  const int c = order(item, root->item);
  if (c == 0) return root;
  if (c < 0) {
    TreeNode* sub = chk_tree_insert(root->left, item, order);
    if (!sub) return root;
    root->left = sub;
    if (height_of(root->left) - height_of(root->right) == 2) {
      // The left side is now two taller. Adding 1 to 3, 2 needs one rotation; adding 2 to 3, 1
      // needs the left child rotated first, or the lean would only change sides.
      if (order(item, root->left->item) < 0) {
        root = rotate_right(root);
      } else {
        root->left = rotate_left(root->left);
        root = rotate_right(root);
      }
    }
  } else {
    TreeNode* sub = chk_tree_insert(root->right, item, order);
    if (!sub) return root;
    root->right = sub;
    if (height_of(root->right) - height_of(root->left) == 2) {
      if (order(item, root->right->item) > 0) {
        root = rotate_left(root);
      } else {
        root->right = rotate_right(root->right);
        root = rotate_left(root);
      }
    }
  }
  // Without a rotation, this node may have grown with its relinked child.
  fix_height(root);
  return root;
}

TreeNode* chk_tree_find(TreeNode* root, const void* key, TreeOrder order) {
  while (root) {
    const int c = order(key, root->item);
    if (c == 0) return root;
    root = c < 0 ? root->left : root->right;
  }
  return nullptr;
}

void chk_tree_destroy(TreeNode* root, void (*release)(void*)) {
  if (!root) return;
  // Children go first, as the links are gone once the node is freed.
  chk_tree_destroy(root->left, release);
  chk_tree_destroy(root->right, release);
  if (release) release(root->item);
  std::free(root);
}

int chk_u64_order(const void* a, const void* b) {
  const u64 x = *static_cast<const u64*>(a);
  const u64 y = *static_cast<const u64*>(b);
  // Compared rather than subtracted, as a u64 difference may not fit an int.
  return x > y ? 1 : x < y ? -1 : 0;
}

void chk_item_free(void* item) { std::free(item); }

}  // namespace oak
