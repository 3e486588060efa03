/*
 * Keeps a list of armed faults and a call count for each method name, process-wide and under one
 * lock. Entering a method raises its count, then uses up at most one matching fault, whose outcome
 * the method's QV_ENTER returns or leaves in qv_hit.
 */
#include "monitor/faults.h"

#include <map>
#include <mutex>
#include <string_view>
#include <vector>

namespace {
// Looked up by the method's name as it stands: a call makes no string.
struct fault_table {
    std::mutex lock;
    std::map<std::string, std::vector<qv_fault>, std::less<>> faults;
    std::map<std::string, long, std::less<>> calls;
};
fault_table& table() {
    // Never deleted, so calls made while the process exits still find the table and its lock.
    static fault_table* t = new fault_table;
    return *t;
}
}  // namespace

void qv_fault_set(const std::string& method, const qv_fault& fault) {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    if (fault.times > 0) t.faults[method].push_back(fault);
}

long qv_calls(const std::string& method) {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    auto it = t.calls.find(method);
    return it == t.calls.end() ? 0 : it->second;
}

void qv_faults_reset() {
    auto& t = table();
    std::lock_guard<std::mutex> g(t.lock);
    t.faults.clear();
    t.calls.clear();
}

qv_fault_hit qv_fault_enter(const char* method, const std::string& node) {
    auto& t = table();
    const std::string_view name(method);
    std::lock_guard<std::mutex> g(t.lock);
    if (auto c = t.calls.find(name); c != t.calls.end())
        ++c->second;
    else
        t.calls.emplace(name, 1);
    qv_fault_hit hit;
    if (t.faults.empty()) return hit;
    auto it = t.faults.find(name);
    if (it == t.faults.end()) return hit;
    // The oldest matching fault goes first: A set for two calls, then B for one, answer A, A, B.
    // Faults for another node are passed over and keep their count.
    for (auto f = it->second.begin(); f != it->second.end(); ++f) {
        if (!f->node.empty() && f->node != node) continue;
        hit.armed = true;
        hit.hr = f->hr;
        hit.status = f->status;
        hit.silent = f->silent;
        if (--f->times <= 0) it->second.erase(f);
        if (it->second.empty()) t.faults.erase(it);
        break;
    }
    return hit;
}
