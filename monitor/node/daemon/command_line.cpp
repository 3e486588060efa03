// The daemon's command line: the nodes it serves, where it listens, its
// token and its certificate, each checked before the daemon starts.
#include <cstdlib>
#include <string>
#include <vector>

#include "core/ascii.h"
#include "monitor/node/knv_daemon.h"
#include "monitor/node/knv_listen_address.h"
#include "monitor/node/knv_tls.h"
#include "monitor/node/knv_wire.h"
#include "monitor/node_data.h"
#include "monitor/project.h"
#include "platform/daemon/private_file.h"
#include "platform/setting/setting.h"

// Turns the argument list into filled-in options, or returns false with error set at the first
// check that fails. The arguments are scanned first, then checked against each other and against
// the listen address, and only then are the environment, the token, the certificate and key, and
// the project read. The nodes come last: from the names given, or from one folder named in the
// environment, and each one's data folder must open. Options are written as the checks go, so
// after a false return they may be partly filled.
bool knv_daemon_parse_args(const std::vector<std::string>& args, knv_daemon_options& options, std::string& error) {
    std::string project, token_file, cert_file, key_file;
    std::vector<std::string> names;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Takes the argument after the current one and moves i onto it, so the loop does not read
        // the value as an option. The reference a was bound before i moves and still names the
        // option in the error.
        auto value = [&](std::string& out) {
            if (i + 1 >= args.size()) {
                error = a + " needs a value";
                return false;
            }
            out = args[++i];
            return true;
        };
        std::string v;
        if (a == "--project") { if (!value(project)) return false; }
        else if (a == "--node") { if (!value(v)) return false; names.push_back(v); }
        else if (a == "--listen") { if (!value(options.listen)) return false; }
        else if (a == "--token-file") { if (!value(token_file)) return false; }
        else if (a == "--tls-cert") { if (!value(cert_file)) return false; }
        else if (a == "--tls-key") { if (!value(key_file)) return false; }
        else if (a == "--insecure") { options.insecure = true; }
        else {
            error = "unknown argument " + a;
            return false;
        }
    }
    // The listen address is tested as it stands in options, so one the caller set beforehand
    // counts as given.
    if (project.empty() || options.listen.empty() || token_file.empty()) {
        error = "--project, --listen and --token-file are needed";
        return false;
    }
    // True when just one of the two is given; both or neither pass.
    if (cert_file.empty() != key_file.empty()) {
        error = "--tls-cert and --tls-key go together";
        return false;
    }
    if (!knv_listen_address_valid(options.listen, error)) return false;
    // The token and every value would cross the network in clear.
    if (cert_file.empty() && !options.insecure && !knv_loopback_address(options.listen)) {
        error = "listening on " + options.listen + " off this host needs --tls-cert and --tls-key (or --insecure)";
        return false;
    }
    // Times of the daemon set in its environment, in seconds.
    for (auto [name, seconds] : {std::pair<const char*, int*>{"PAGEWELL_KNV_STREAM_TIMEOUT", &options.stream_timeout_seconds},
                                 {"PAGEWELL_KNV_STREAM_TURN", &options.stream_turn_seconds},
                                 {"PAGEWELL_KNV_SESSION_TIMEOUT", &options.session_timeout_seconds},
                                 {"PAGEWELL_KNV_CONNECTION_TIMEOUT", &options.connection_timeout_seconds}}) {
        // The value goes straight into the options field the pointer names; 1 to 86400 is one
        // second to one day.
        if (!setting_from_environment(number_setting<int>{name, 1, 86400, "seconds"}, setting_junk::refuse, *seconds,
                                      &error))
            return false;
    }
    if (!knv_read_token_file(token_file, options.token, error)) return false;
    if (!cert_file.empty()) {
        // The reason comes back in its own string because the file's path is put before it.
        if (std::string why; !knv_read_pem_file(cert_file, options.tls_cert, why)) {
            error = cert_file + ": " + why;
            return false;
        }
        if (!read_private_file(key_file, options.tls_key, error)) return false;
        if (!knv_tls_pair_valid(cert_file, options.tls_cert, key_file, options.tls_key, error)) return false;
        // Served all the same (a renewed one may be on its way), but every client refuses it.
        if (std::string when = knv_certificate_out_of_time(options.tls_cert); !when.empty())
            options.notices.push_back(cert_file + ": " + when + ": clients refuse it");
    }
    qv_project_model model;
    if (!qv_parse_project(project, model, error)) {
        error = project + ": " + error;
        return false;
    }
    options.nodes.clear();
    if (names.empty()) {
        // As in process: the one node whose data folder the setting names.
        const char* folder = std::getenv("PAGEWELL_KNV_NODE");
        if (!folder || !*folder) {
            error = "no --node given and PAGEWELL_KNV_NODE is not set";
            return false;
        }
        knv_served_node n;
        n.folder = folder;
        // The node's name is the folder's last part: "/data/n1/" loses its end slash and gives
        // "n1". Without a slash, find_last_of returns npos, npos + 1 wraps to 0, and the whole
        // string is the name.
        std::string f = folder;
        while (f.size() > 1 && f.back() == '/') f.pop_back();
        n.name = f.substr(f.find_last_of('/') + 1);
        // A folder the project does not define is still served; its host is then left as it was.
        for (auto& d : model.nodes)
            if (d.defined && ascii_equal_nocase(d.name, n.name)) n.host = d.host;
        options.nodes.push_back(n);
    }
    for (auto& name : names) {
        const qv_node_def* def = nullptr;
        for (auto& d : model.nodes)
            if (d.defined && ascii_equal_nocase(d.name, name)) def = &d;
        if (!def) {
            error = project + ": no node " + name;
            return false;
        }
        // Takes the name as the project spells it, whatever case the argument used.
        options.nodes.push_back(knv_served_node{def->name, def->host, def->data_folder});
    }
    // Nodes from either source are opened here as a test; the result is not kept.
    for (auto& n : options.nodes) {
        std::string e;
        if (!qv_node_data::open(n.folder, e)) {
            error = "node " + n.name + ": " + e;
            return false;
        }
    }
    return true;
}
