/* Grammar of the expression language. Semantic values are indexes into the
   compile context's node pool for nodes, and start offsets for other tokens. */

%code requires {
class evl_compile_context;
}

%code top {
#include "lang/evl_compile.h"
#include "lang/evl_lexer.h"
#include "lang/evl_nodes.h"

#include <vector>

#define YYINITDEPTH EVL_PARSER_INITIAL_DEPTH
#define YYMAXDEPTH EVL_PARSER_MAX_DEPTH
}

%define api.pure full
%define api.prefix {evl_yy}
%define api.value.type {int}
%define api.token.prefix {EVL_}
/* Reduce without looking ahead only where no other action is possible, so that a
   token that cannot follow is caught in the state that reads it, before any
   reduction moves the error into an enclosing construct. */
%define lr.default-reduction consistent
%parse-param {evl_compile_context& ctx}
%lex-param {evl_compile_context& ctx}

%code {
/* The parser reads its tokens through evl_lex_hook, which also sees the parser's
   recovery status and state stack (yyparse's own locals, hence the macro). */
template <class State>
static int evl_lex_hook(int* value, evl_compile_context& ctx, int errstatus, const State* bottom, const State* top);
#define evl_yylex(value, context) evl_lex_hook(value, context, yyerrstatus, yyss, yyssp)
/* Both "syntax error" and a full stack are syntax errors of the text. The token
   that caused the error is handed to evl_lex_hook, which gives it back after the
   error token has been shifted, or drops it if it cannot follow there. */
static void evl_syntax_error(evl_compile_context& ctx, int& lookahead, int value) {
    ctx.record_error(EVL_ERR_SYNTAX);
    if (lookahead > 0) {
        ctx.parser_pending_code = lookahead;
        ctx.parser_pending_value = value;
        lookahead = EVL_EVL_YYEMPTY;
    }
}
#define evl_yyerror(context, message) evl_syntax_error(context, yychar, yylval)
}

%token TOK_IDENT 258 TOK_INT 259 TOK_REAL 260 TOK_STRING 261
%token TOK_AND 262 TOK_OR 263 TOK_EQ 264 TOK_NE 265 TOK_LT 266 TOK_LE 267 TOK_GT 268 TOK_GE 269
%token TOK_ASSIGN 270 TOK_NOT 271 TOK_INV 272 TOK_SHL 273 TOK_SHR 274
%token TOK_IF 275 TOK_THEN 276 TOK_ELSE 277 TOK_RETURN 278 TOK_WHILE 279 TOK_DO 280 TOK_FOR 281 TOK_TO 282
%token TOK_RESERVED 283 TOK_BREAK 284 TOK_CONTINUE 285 TOK_VAR 286

/* The one conflict is the dangling else, which shifts: an else belongs to the
   nearest unmatched if. */
%expect 1

%%

program:
    body { ctx.root_index = $1; }
    ;

body:
    expr
  | statements
    ;

statements:
    terminated { $$ = ctx.new_list(); if (!ctx.list_add($$, $1)) YYABORT; }
  | statements terminated { $$ = $1; if (!ctx.list_add($$, $2)) YYABORT; }
    ;

terminated:
    statement ';' { $$ = $1; ctx.widen_token($$, $2); }
  | statement error { ctx.record_error(EVL_ERR_STATEMENT); YYABORT; }
  | ';' { $$ = EVL_NO_STATEMENT; }
    ;

statement:
    expr
  | return_stmt
  | while_stmt
  | for_stmt
  | assignment
  | var_stmt
  | TOK_BREAK { $$ = ctx.new_jump(EVL_OP_BREAK, $1); if ($$ < 0) YYABORT; }
  | TOK_CONTINUE { $$ = ctx.new_jump(EVL_OP_CONTINUE, $1); if ($$ < 0) YYABORT; }
    ;

return_stmt:
    TOK_RETURN expr { $$ = ctx.new_op(EVL_OP_RETURN, $2); ctx.widen_token($$, $1); }
  | TOK_RETURN error { ctx.record_error(EVL_ERR_RETURN); YYABORT; }
    ;

while_stmt:
    TOK_WHILE expr TOK_DO
      {
        $$ = ctx.open_loop(EVL_OP_WHILE, $2, -1, -1);
        ctx.widen_token($$, $1);
        ctx.widen_token($$, $3);
      }
    statement { $$ = ctx.close_loop($4, $5); }
  | TOK_WHILE expr error { ctx.record_error(EVL_ERR_LOOP); YYABORT; }
    ;

for_stmt:
    TOK_FOR lvalue TOK_ASSIGN expr TOK_TO expr TOK_DO
      {
        $$ = ctx.open_loop(EVL_OP_FOR, $2, $4, $6);
        ctx.widen_token($$, $1);
        ctx.widen_token($$, $3);
        ctx.widen_token($$, $5);
        ctx.widen_token($$, $7);
      }
    statement { $$ = ctx.close_loop($8, $9); }
  | TOK_FOR lvalue TOK_ASSIGN expr TOK_TO expr error { ctx.record_error(EVL_ERR_LOOP); YYABORT; }
  | TOK_FOR lvalue TOK_ASSIGN expr error { ctx.record_error(EVL_ERR_FOR_TO); YYABORT; }
  | TOK_FOR error { ctx.record_error(EVL_ERR_FOR); YYABORT; }
    ;

assignment:
    lvalue TOK_ASSIGN expr { $$ = ctx.new_op(EVL_OP_ASSIGN, $1, $3); ctx.widen_token($$, $2); }
    ;

var_stmt:
    declaration
  | declaration TOK_ASSIGN expr { $$ = ctx.new_op(EVL_OP_ASSIGN, $1, $3); ctx.widen_token($$, $2); }
    /* The syntax error already recorded stands; parsing goes on. */
  | declaration TOK_ASSIGN error { $$ = $1; }
    ;

declaration:
    TOK_VAR name { $$ = ctx.declare_variable($2); if ($$ < 0) YYABORT; ctx.widen_token($$, $1); }
    ;

expr:
    conditional
    ;

conditional:
    disjunction
  | TOK_IF disjunction TOK_THEN statement
      {
        $$ = ctx.new_op(EVL_OP_IF, $2, $4);
        ctx.widen_token($$, $1);
        ctx.widen_token($$, $3);
      }
  | TOK_IF disjunction TOK_THEN statement TOK_ELSE statement
      {
        $$ = ctx.new_op(EVL_OP_IF, $2, $4, $6);
        ctx.widen_token($$, $1);
        ctx.widen_token($$, $3);
        ctx.widen_token($$, $5);
      }
  | TOK_IF disjunction error { ctx.record_error(EVL_ERR_IF); YYABORT; }
    ;

disjunction:
    conjunction
  | disjunction TOK_OR conjunction { $$ = ctx.new_op(EVL_OP_OR, $1, $3); ctx.widen_token($$, $2); }
    ;

conjunction:
    comparison
  | conjunction TOK_AND comparison { $$ = ctx.new_op(EVL_OP_AND, $1, $3); ctx.widen_token($$, $2); }
    ;

comparison:
    sum
  | sum TOK_EQ sum { $$ = ctx.new_op(EVL_OP_EQ, $1, $3); ctx.widen_token($$, $2); }
  | sum TOK_NE sum { $$ = ctx.new_op(EVL_OP_NE, $1, $3); ctx.widen_token($$, $2); }
  | sum TOK_LT sum { $$ = ctx.new_op(EVL_OP_LT, $1, $3); ctx.widen_token($$, $2); }
  | sum TOK_LE sum { $$ = ctx.new_op(EVL_OP_LE, $1, $3); ctx.widen_token($$, $2); }
  | sum TOK_GT sum { $$ = ctx.new_op(EVL_OP_GT, $1, $3); ctx.widen_token($$, $2); }
  | sum TOK_GE sum { $$ = ctx.new_op(EVL_OP_GE, $1, $3); ctx.widen_token($$, $2); }
    ;

sum:
    product
  | sum '+' product { $$ = ctx.new_op(EVL_OP_ADD, $1, $3); ctx.widen_token($$, $2); }
  | sum '-' product { $$ = ctx.new_op(EVL_OP_SUB, $1, $3); ctx.widen_token($$, $2); }
    ;

product:
    bitwise
  | product '*' bitwise { $$ = ctx.new_op(EVL_OP_MUL, $1, $3); ctx.widen_token($$, $2); }
  | product '/' bitwise { $$ = ctx.new_op(EVL_OP_DIV, $1, $3); ctx.widen_token($$, $2); }
  | product '%' bitwise { $$ = ctx.new_op(EVL_OP_REM, $1, $3); ctx.widen_token($$, $2); }
    ;

bitwise:
    shift
  | bitwise '&' shift { $$ = ctx.new_op(EVL_OP_BITAND, $1, $3); ctx.widen_token($$, $2); }
  | bitwise '|' shift { $$ = ctx.new_op(EVL_OP_BITOR, $1, $3); ctx.widen_token($$, $2); }
  | bitwise '^' shift { $$ = ctx.new_op(EVL_OP_BITXOR, $1, $3); ctx.widen_token($$, $2); }
    ;

shift:
    unary
  | unary TOK_SHL unary { $$ = ctx.new_op(EVL_OP_SHL, $1, $3); ctx.widen_token($$, $2); }
  | unary TOK_SHR unary { $$ = ctx.new_op(EVL_OP_SHR, $1, $3); ctx.widen_token($$, $2); }
    ;

unary:
    primary
  | '-' primary { $$ = ctx.new_op(EVL_OP_NEG, $2); ctx.widen_token($$, $1); }
  | '+' primary { $$ = ctx.new_op(EVL_OP_PLUS, $2); ctx.widen_token($$, $1); }
  | TOK_NOT primary { $$ = ctx.new_op(EVL_OP_NOT, $2); ctx.widen_token($$, $1); }
  | TOK_INV primary { $$ = ctx.new_op(EVL_OP_INV, $2); ctx.widen_token($$, $1); }
    ;

primary:
    constant
  | library_call
  | reference
  | '(' { ctx.open_scope(); } body ')'
      {
        ctx.close_scope();
        $$ = $3;
        ctx.widen_token($$, $1);
        ctx.widen_token($$, $4);
      }
    ;

library_call:
    TOK_IDENT arguments { $$ = ctx.new_call(0, $1, $2); if ($$ < 0) YYABORT; }
    ;

reference:
    user_call
  | user_call '[' expr ']'
      {
        $$ = ctx.new_op(EVL_OP_INDEX, $1, $3);
        ctx.widen_token($$, $2);
        ctx.widen_token($$, $4);
      }
  | lvalue
    ;

user_call:
    user_name { $$ = ctx.new_call(1, $1, -1); if ($$ < 0) YYABORT; }
  | user_name arguments { $$ = ctx.new_call(1, $1, $2); if ($$ < 0) YYABORT; }
    ;

lvalue:
    name { $$ = ctx.use_variable($1); if ($$ < 0) YYABORT; }
  | name '[' expr ']'
      {
        $$ = ctx.use_variable($1, $3);
        if ($$ < 0) YYABORT;
        ctx.widen_token($$, $2);
        ctx.widen_token($$, $4);
      }
    ;

name:
    TOK_IDENT
    ;

user_name:
    '@' TOK_IDENT { $$ = $2; ctx.widen_token($$, $1); }
  | '@' TOK_STRING { $$ = $2; ctx.widen_token($$, $1); }
    ;

arguments:
    '(' ')' { $$ = ctx.new_list(); ctx.widen_token($$, $1); ctx.widen_token($$, $2); }
  | '(' argument_list ')' { $$ = $2; ctx.widen_token($$, $1); ctx.widen_token($$, $3); }
    ;

argument_list:
    expr { $$ = ctx.new_list(); if (!ctx.list_add($$, $1)) YYABORT; }
  | argument_list ',' expr { $$ = $1; if (!ctx.list_add($$, $3)) YYABORT; }
    ;

constant:
    TOK_INT
  | TOK_REAL
  | TOK_STRING
    ;

%%

// The scanner's codes are the parser's; every keyword and the reserved code agree.
static constexpr bool same_code(int parser_code, int scanner_code) { return parser_code == scanner_code; }
static_assert(same_code(EVL_TOK_IDENT, TOK_IDENT) && same_code(EVL_TOK_STRING, TOK_STRING) &&
                  same_code(EVL_TOK_AND, TOK_AND) && same_code(EVL_TOK_ASSIGN, TOK_ASSIGN) &&
                  same_code(EVL_TOK_IF, TOK_IF) && same_code(EVL_TOK_TO, TOK_TO) &&
                  same_code(EVL_TOK_RESERVED, TOK_RESERVED) && same_code(EVL_TOK_BREAK, TOK_BREAK) &&
                  same_code(EVL_TOK_VAR, TOK_VAR),
              "parser and scanner agree on token codes");

// Whether the parser, in the state on top of the stack, would shift the token
// after the reductions it makes for it.
template <class State>
static bool evl_token_fits(const State* bottom, const State* top, int code) {
    const int token = YYTRANSLATE(code);
    std::vector<int> pushed;  // states that the simulated reductions put above base
    const State* base = top;
    int state = *top;
    for (int step = 0; step < EVL_PARSER_MAX_DEPTH; ++step) {
        int rule;
        int n = yypact[state];
        if (yypact_value_is_default(n) || (n += token) < 0 || YYLAST < n || yycheck[n] != token) {
            rule = yydefact[state];
        } else {
            n = yytable[n];
            if (n > 0) return true;
            if (yytable_value_is_error(n)) return false;
            rule = -n;
        }
        if (rule == 0) return false;
        for (int len = yyr2[rule]; len > 0; --len) {
            if (!pushed.empty())
                pushed.pop_back();
            else if (base > bottom)
                --base;
            else
                return false;
        }
        const int below = pushed.empty() ? static_cast<int>(*base) : pushed.back();
        const int lhs = yyr1[rule] - YYNTOKENS;
        const int g = yypgoto[lhs] + below;
        state = 0 <= g && g <= YYLAST && yycheck[g] == below ? yytable[g] : yydefgoto[lhs];
        pushed.push_back(state);
    }
    return false;
}

// Right after the error token has been shifted, a token that cannot follow is
// dropped and the parser stays in its state, as a classic yacc parser does.
// Left to itself the parser would shift the error token again on such a token,
// and the nearest error production would claim an error that recovery had
// already taken (var x = ); would end in error 4 rather than go on).
template <class State>
static int evl_lex_hook(int* value, evl_compile_context& ctx, int errstatus, const State* bottom, const State* top) {
    int code;
    if (ctx.parser_pending_code >= 0) {
        code = ctx.parser_pending_code;
        *value = ctx.parser_pending_value;
        ctx.parser_pending_code = -1;
    } else {
        code = ctx.read_token(value);
    }
    while (errstatus == 3 && code != 0 && !evl_token_fits(bottom, top, code)) code = ctx.read_token(value);
    return code;
}

int evl_compile_context::run_parser() { return evl_yyparse(*this); }
