// Stands in for the tree builder until it exists: no parse tree can become an
// expression tree yet, so a compile with a target fails rather than pretend.
#include "lang/evl_compile.h"

bool evl_build_expression_tree(evl_node*, evl_user_function*) { return false; }
