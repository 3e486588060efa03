// libFuzzer target: compiles arbitrary bytes and checks what the compile context
// leaves behind. Built by build.sh, not by CMake.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "lang/evl_compile.h"
#include "lang/evl_nodes.h"

namespace {

// libFuzzer records an abort as a failing input, and unlike assert this stays active with NDEBUG
// defined.
void check(bool ok) {
    if (!ok) std::abort();
}

// Walks the tree without recursion: every node lies inside the text, covers its
// children, and has a valid kind and operand layout.
void check_tree(const evl_node* root, int length) {
    // The pending nodes sit on the heap because nesting depth follows the input and could exhaust
    // the call stack.
    std::vector<const evl_node*> work{root};
    std::vector<evl_node_ptr> children;
    while (!work.empty()) {
        const evl_node* n = work.back();
        work.pop_back();
        check(n->kind >= EVL_NODE_CONST && n->kind <= EVL_NODE_LOOP);
        // An offset of -1 marks a node without a place in the text; the range check is skipped for
        // it.
        check(n->first_offset == -1 || (n->first_offset >= 0 && n->first_offset <= n->end_offset && n->end_offset <= length));
        auto visit = [&](const evl_node* c) {
            check(c != nullptr);
            if (c->first_offset != -1) check(n->first_offset <= c->first_offset && c->end_offset <= n->end_offset);
            work.push_back(c);
        };
        switch (n->kind) {
        case EVL_NODE_CONST: check(static_cast<const evl_node_const*>(n)->value.get() != nullptr); break;
        case EVL_NODE_OP:
        // Loops share the operand layout of operators, hence the common cast.
        case EVL_NODE_LOOP: {
            auto* op = static_cast<const evl_node_op*>(n);
            check(op->op >= 0 && op->op <= 29 && op->operand_count >= 0 && op->operand_count <= 5);
            for (int i = 0; i < op->operand_count; ++i) visit(op->operands[i].get());
            // Slots past operand_count must be empty, so a stale operand is caught too.
            for (int i = op->operand_count; i < evl_node_op::max_operands; ++i) check(!op->operands[i]);
            break;
        }
        case EVL_NODE_LIST:
            for (auto& e : static_cast<const evl_node_list*>(n)->elements) visit(e.get());
            break;
        case EVL_NODE_VARREF: {
            auto* r = static_cast<const evl_node_varref*>(n);
            check(r->variable.get() != nullptr);
            // The index is optional, unlike the variable itself.
            if (r->index) visit(r->index.get());
            break;
        }
        case EVL_NODE_FNCALL:
            for (auto& a : static_cast<const evl_node_fncall*>(n)->arguments) visit(a.get());
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Inputs above 1 MiB (1 << 20 bytes) are skipped, which also keeps the size within int.
    if (size > 1 << 20) return 0;
    const char* text = reinterpret_cast<const char*>(data);
    const int length = static_cast<int>(size);
    evl_compiler compiler;
    evl_compile_context& ctx = compiler.context();
    const int r = ctx.parse(text, length);
    // The return value and the stored error code must tell the same story: both zero or both
    // nonzero.
    check((r == 0) == (ctx.error_code == 0));
    check(ctx.error_code >= 0 && ctx.error_code <= 12);
    if (r == 0) {
        check(ctx.root.get() != nullptr);
        // After success no scope or loop may still be open.
        check(ctx.scope_stack.empty() && ctx.innermost_loop == -1 && ctx.symbols.count() == 1);
        check_tree(ctx.root.get(), length);
    } else {
        // The offset may equal the length, for an error found at the end of the text.
        check(ctx.error_offset >= 0 && ctx.error_offset <= length && ctx.error_line >= 1);
        // A failed parse must leave no partial tree, pooled nodes or symbols behind.
        check(!ctx.root && ctx.node_pool.empty() && ctx.symbols.count() == 0);
    }
    // Saved because the compile below runs on the same context and sets the error code anew; the
    // same text must give the same code.
    const int code = ctx.error_code;
    // The facade agrees with the parse and leaves the context empty.
    check(compiler.compile(text, length, nullptr) == r);
    check(ctx.error_code == code && ctx.node_pool.empty());
    return 0;
}
