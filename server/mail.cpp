#include "server/mail.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <vector>

#include "core/path.h"
#include "core/text_file.h"
#include "html/html_object.h"
#include "html/html_parser.h"
#include "platform/process/process.h"
#include "platform/tempfile/tempfile.h"
#include "server/log.h"
#include "server/program_path.h"
#include "server/temp_files.h"

namespace {

std::atomic<std::uint32_t> g_agent_time_limit{k_default_mail_agent_time_limit};

std::string document_folder(const qvdoc_mail_job& task) {
    std::string folder = task.DstPath, name;
    path_split(folder, name);
    return folder;
}

std::string document_file(const std::string& folder, const std::string& name) {
    std::string p = folder;
    path_append(p, name);
    return path_to_native(p);
}

// An INI value is one line: a line break inside it (a page title holds runtime
// texts) would start keys of its own.
std::string ini_value(std::string v) {
    for (char& c : v)
        if (c == '\r' || c == '\n' || c == '\0') c = ' ';
    return v;
}

bool is_def(const html_elt_def* def, const char* name) { return def && def->name && std::strcmp(def->name, name) == 0; }

}  // namespace

void qvdoc_mail_job::copy_from(const qvdoc_task& task) {
    Mail = task.Mail;
    DstPath = task.DstPath;
    MasterFile = task.MasterFile;
    CurrentFiles = task.CurrentFiles;
}

std::uint32_t mail_agent_time_limit() { return g_agent_time_limit.load(); }
void set_mail_agent_time_limit(std::uint32_t ms) { g_agent_time_limit.store(ms); }

bool string_list_contains(const qvdoc_string_list& list, const std::string& text) {
    for (const auto& s : list)
        if (s.size() == text.size() && std::memcmp(s.data(), text.data(), s.size()) == 0) return true;
    return false;
}

void add_static_image(const char* value, qvdoc_string_list& images, const qvdoc_string_list& produced) {
    if (!value || !*value) return;
    std::string name = value;
    // Only names in the page's own folder count; the run's own files go out as DynItem keys.
    if (name.find_first_of("/\\") != std::string::npos) return;
    if (string_list_contains(produced, name) || string_list_contains(images, name)) return;
    images.push_back(std::move(name));
}

void collect_static_images(html_element* element, qvdoc_string_list& images, const qvdoc_string_list& produced) {
    auto visit = [&](html_elt_tag* t) {
        if (is_def(t->def, "BODY"))
            add_static_image(get_attribute(t->attributes, "BACKGROUND"), images, produced);
        else if (is_def(t->def, "IMG"))
            add_static_image(get_attribute(t->attributes, "SRC"), images, produced);
    };
    html_elt_tag* root = as_tag(element);
    if (!root) return;
    visit(root);
    // Depth first, each element before its children, with a stack of sibling
    // cursors: a page can nest deeper than the thread's stack would allow.
    std::vector<html_element*> stack{root->children};
    while (!stack.empty()) {
        html_element* cur = stack.back();
        while (cur && !as_tag(cur)) cur = cur->next;
        if (!cur) {
            stack.pop_back();
            continue;
        }
        stack.back() = cur->next;
        html_elt_tag* t = as_tag(cur);
        visit(t);
        if (t->children) stack.push_back(t->children);
    }
}

bool collect_title_and_images(const qvdoc_mail_job& task, std::string* title, qvdoc_string_list* images) {
    if (!title && !images) return true;
    std::string text;
    if (!read_text_file(document_file(document_folder(task), task.MasterFile), text)) return false;
    rc_ptr<html_document> doc = rc_make<html_document>();
    if (!doc->parse(text.data(), text.size())) return false;
    if (title) {
        title->clear();
        for (html_element* e = doc->head ? doc->head->children : nullptr; e; e = e->next) {
            html_elt_tag* t = as_tag(e);
            if (!t || !is_def(t->def, "TITLE")) continue;
            html_element* first = t->children;
            if (first && first->kind() == html_kind::text) {
                auto* te = static_cast<html_elt_text*>(first);
                if (te->text) *title = te->text;
            }
            break;
        }
    }
    if (images) {
        images->clear();
        if (doc->body) collect_static_images(doc->body, *images, task.CurrentFiles);
    }
    return true;
}

bool make_temp_ini_name(temp_file& ini) {
    // The server's own folder, so that a file left by a killed server is
    // removed at its next start; a file elsewhere is recorded for that start
    // before the password goes into it.
    server_temp_place place = server_temp_location();
    if (place.folder.empty() || !ini.create(place.folder, "WRP", ".tmp")) return false;
    if (place.fallback && !record_fallback_file(ini.path())) {
        ini.close();
        remove_file(ini.path());
        return false;
    }
    return true;
}

bool write_mail_ini(temp_file& ini, const qvdoc_mail_job& task) {
    const qvdoc_mail_settings& m = task.Mail;
    std::string folder = document_folder(task);
    std::string title;
    qvdoc_string_list images;
    bool want_title = m.Subject.empty();
    bool want_images = (m.Flags & 1) != 0;
    // A page that cannot be read gives an empty subject and no static images.
    if (!collect_title_and_images(task, want_title ? &title : nullptr, want_images ? &images : nullptr)) {
        title.clear();
        images.clear();
    }

    std::string text = "[mail]\r\n";
    auto key = [&text](const std::string& name, const std::string& value) {
        text += name + "=" + ini_value(value) + "\r\n";
    };
    std::string password;
    m.get_password(password);
    key("Profile", m.Profile);
    key("Password", password);
    key("Addr", m.AddrTo);
    key("CC", m.AddrCC);
    key("BCC", m.AddrBCC);
    key("DocBody", document_file(folder, task.MasterFile));
    for (std::size_t i = 0; i < task.CurrentFiles.size(); ++i)
        key("DynItem" + std::to_string(i + 1), document_file(folder, task.CurrentFiles[i]));
    key("Subject", want_title ? title : m.Subject);
    key("Message", m.MsgText);
    for (std::size_t i = 0; i < images.size(); ++i)
        key("StatItem" + std::to_string(i + 1), document_file(folder, images[i]));
    bool ok = ini.write(text);
    ok = ini.close() && ok;
    // The password lives on only in the file, which is the agent's to read.
    std::fill(password.begin(), password.end(), '\0');
    std::fill(text.begin(), text.end(), '\0');
    return ok;
}

bool run_mail_agent(const qvdoc_mail_job& task, const std::string& ini_path) {
    const std::string& agent = task.Mail.Agent;
    if (agent.empty()) {
        log_message(IDS_LOG_MAIL_AGENT_NAME, agent.c_str());
        return false;
    }
    std::string path = path_dir_length(agent.c_str()) != 0 ? path_to_native(agent) : program_tool_path(agent.c_str());

    child_process child;
    if (!child.start({path, ini_path})) {
        log_message(IDS_LOG_MAIL_AGENT_START, path.c_str(), child.error_number());
        return false;
    }
    // The output is drained while we wait, so an agent that writes much never
    // blocks on a full pipe and runs into the time limit.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(mail_agent_time_limit());
    if (!child.wait(deadline)) {
        child.kill();
        log_message(IDS_LOG_MAIL_AGENT_TIMEOUT);
        return false;
    }
    int code = child.exit_code();
    if (code == 0) return true;
    std::size_t budget = k_mail_agent_log_bytes;
    for (const auto& line : child.take_lines()) {
        if (budget == 0) break;
        std::string message = line.substr(0, budget);
        budget -= std::min(budget, line.size() + 1);
        if (!message.empty()) log_message(IDS_LOG_MAIL_AGENT_MESSAGE, message.c_str());
    }
    log_message(IDS_LOG_MAIL_AGENT_EXIT, agent.c_str(), code);
    return false;
}
