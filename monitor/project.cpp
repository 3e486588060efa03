/*
 * Reads a line-based text file of attributes, nodes, objects and channels into a model and serves
 * that model through COM objects. The parser fills a fresh model, which is then shared as const,
 * so the objects handed out read it without changing it. A client loads a project first, then asks
 * it for a node, and asks the node for objects, channels and attribute directories. Node objects
 * share ownership of the model they came from, so they go on answering from it after the project
 * has loaded another file. Lookups by number go through index maps, while lookups by name scan in
 * order and ignore ASCII case.
 */
#include "monitor/project.h"

#include <sstream>

#include "core/ascii.h"
#include "core/text_file.h"
#include "monitor/faults.h"
#include "monitor/text.h"
#include "platform/file/file.h"

namespace {

// Checks the range on the wide value before narrowing it, so with hi 65535 the text 70000 is
// refused and not cut down to an int of another size. On failure out keeps its old value.
bool to_int(const std::string& s, long long lo, long long hi, int& out) {
    long long v;
    if (!qv_parse_int(s, v) || v < lo || v > hi) return false;
    out = static_cast<int>(v);
    return true;
}

// A null BSTR stands for an empty string in COM, so a null result is an error only when the text
// was not empty. Methods that return put_text directly rely on its null check of out.
HRESULT put_text(const std::string& text, BSTR* out) {
    if (!out) return E_POINTER;
    *out = bstr_from_narrow(text);
    return *out || text.empty() ? S_OK : E_OUTOFMEMORY;
}

}  // namespace

// Works in one pass, with node and object pointing at the definitions that the next lines belong
// to. On failure the model may hold whatever was read before the bad line, so callers must discard
// it.
bool qv_parse_project(const std::string& path, qv_project_model& model, std::string& error) {
    model = qv_project_model{};
    model.path = path;
    std::string text, why;
    // Pages name the project: only a regular file is read, within limits.
    const file_read_result read = file_read_regular(path, text, qv_project_max_bytes, qv_project_max_ms, why);
    if (read != file_read_result::ok) {
        // Callers name the file: the error says why it could not be read.
        error = why.empty() ? "cannot be read" : why;
        return false;
    }
    text_fold(text);
    std::string folder = qv_folder_of(path);
    std::istringstream in(text);
    std::string line;
    int lineno = 0;
    qv_node_def* node = nullptr;
    qv_object_def* object = nullptr;
    std::vector<std::string> w;
    auto fail = [&](const std::string& why) {
        error = "line " + std::to_string(lineno) + ": " + why;
        return false;
    };
    while (std::getline(in, line)) {
        ++lineno;
        if (line.find('\0') != std::string::npos) return fail("NUL byte");
        if (!qv_split_words(line, w)) return fail("unclosed quote");
        if (w.empty()) continue;
        const std::string& kw = w[0];
        if (kw == "attribute") {
            // A number given again simply replaces the earlier name, unlike a repeated node,
            // object or channel number, which is an error.
            int n;
            if (w.size() != 3 || !to_int(w[1], 0, 255, n)) return fail("attribute NUMBER NAME");
            model.attributes[n] = w[2];
        } else if (kw == "node") {
            int n;
            if (w.size() < 3 || !to_int(w[1], 0, 32767, n)) return fail("node NUMBER NAME [host=HOST] [data=FOLDER]");
            // The vector is indexed by node number, so gaps become undefined entries: a first node
            // with number 5 makes six entries, of which 0 to 4 have defined false. The resize may
            // move the nodes and invalidate the old node and object pointers; node is set again
            // just below and object is cleared at the end of this branch.
            if (static_cast<int>(model.nodes.size()) <= n) model.nodes.resize(n + 1);
            if (model.nodes[n].defined) return fail("node " + w[1] + " given twice");
            node = &model.nodes[n];
            node->defined = true;
            node->number = n;
            node->name = w[2];
            // The default data folder carries the node's name and lies beside the project file; a
            // data= property below overrides it.
            node->data_folder = qv_join_path(folder, w[2]);
            for (std::size_t i = 3; i < w.size(); ++i) {
                // rfind with position 0 tests for a prefix only. If a property is repeated, the
                // last one counts.
                if (w[i].rfind("host=", 0) == 0)
                    node->host = w[i].substr(5);
                else if (w[i].rfind("data=", 0) == 0)
                    node->data_folder = qv_join_path(folder, w[i].substr(5));
                else
                    return fail("unknown node property " + w[i]);
            }
            // Without this, a channel line straight after a node line would go to an object of the
            // previous node.
            object = nullptr;
        } else if (kw == "object") {
            int n;
            if (!node) return fail("object before any node");
            if (w.size() != 3 || !to_int(w[1], 0, 65535, n)) return fail("object NUMBER NAME");
            // The map gets the position that the object is about to take, so this must run before
            // push_back: the third object, with number 40, is stored as 40 -> 2. emplace refuses a
            // number that is already there, which is how duplicates are found.
            if (!node->object_index.emplace(n, node->objects.size()).second)
                return fail("object " + w[1] + " given twice");
            node->objects.push_back(qv_object_def{n, w[2], {}, {}});
            // push_back may move the earlier objects, so the pointer is taken again from the
            // vector each time.
            object = &node->objects.back();
        } else if (kw == "channel") {
            if (!object) return fail("channel before any object");
            qv_channel_def c;
            // The limit is 65534 because GetChannelName takes 0xFFFF to mean the object itself; a
            // channel with that number could not be reached there.
            if (w.size() < 3 || !to_int(w[1], 0, 65534, c.number)) return fail("channel NUMBER NAME [properties]");
            if (object->channel_index.count(c.number)) return fail("channel " + w[1] + " given twice");
            c.name = w[2];
            for (std::size_t i = 3; i < w.size(); ++i) {
                const std::string& p = w[i];
                // Splits at the first equals sign, so a value may contain more of them: unit=a=b
                // gives the key unit and the value a=b.
                auto eq = p.find('=');
                if (eq == std::string::npos) return fail("property without value: " + p);
                std::string key = p.substr(0, eq), value = p.substr(eq + 1);
                int a;
                if (key == "type") {
                    if (!to_int(value, 0, 255, c.type)) return fail("type is a number from 0 to 255");
                } else if (key == "unit") {
                    c.unit = value;
                } else if (key == "code") {
                    c.code = value;
                } else if (key.rfind("code.", 0) == 0 && to_int(key.substr(5), 0, 255, a)) {
                    // code.3=X has the key code.3; the text after the five-character prefix is the
                    // attribute number, so X is stored under 3. A number outside 0 to 255 fails
                    // the condition and ends up as an unknown property.
                    c.codes[a] = value;
                } else if (key.rfind("attr.", 0) == 0 && to_int(key.substr(5), 0, 255, a)) {
                    c.attrs[a] = value;
                } else {
                    return fail("unknown channel property " + key);
                }
            }
            // The index entry is made before the push, while size() is still the position the
            // channel will get. Waiting until all properties are read keeps a half-parsed channel
            // out of the object.
            object->channel_index.emplace(c.number, object->channels.size());
            object->channels.push_back(std::move(c));
        } else {
            return fail("unknown keyword " + kw);
        }
    }
    // A project has nodes: a file without any (an empty one, a cut one) is no project.
    bool any = false;
    for (const auto& n : model.nodes) any = any || n.defined;
    if (!any) {
        // A file with only attribute lines or blank lines reports "no node"; "empty" is kept for a
        // file without any text.
        error = text.empty() ? "empty" : "no node";
        return false;
    }
    return true;
}

namespace {

// Maps attribute numbers to names and back. It owns a copy of the map, so it depends on neither
// the project nor the node that created it.
class qv_attr_directory final : public com_object<IqvAttrDirectory> {
public:
    qv_attr_directory(std::map<int, std::string> names, std::string node) : names_(std::move(names)), node_(std::move(node)) {}

    HRESULT GetAttrName(BYTE attribute, BSTR* name) override {
        QV_ENTER("IqvAttrDirectory::GetAttrName", node_);
        if (!name) return E_POINTER;
        *name = nullptr;
        auto it = names_.find(attribute);
        if (it == names_.end()) return E_INVALIDARG;
        return put_text(it->second, name);
    }
    // Scans in ascending number order, so if two attributes share a name, the lower number is
    // returned. On no match the output is -1.
    HRESULT FindAttr(BSTR name, int* attribute) override {
        QV_ENTER("IqvAttrDirectory::FindAttr", node_);
        if (!attribute) return E_POINTER;
        *attribute = -1;
        std::string n = bstr_to_narrow(name);
        for (auto& a : names_) {
            if (ascii_equal_nocase(a.second, n)) {
                *attribute = a.first;
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }

private:
    std::map<int, std::string> names_;
    std::string node_;
};

// Answers questions about one node of a loaded model. The node number must already be checked, as
// GetNode does, because the constructor indexes the vector directly.
class qv_project_node final : public com_object<IqvProjectNode> {
public:
    qv_project_node(std::shared_ptr<const qv_project_model> model, int node)
        : model_(std::move(model)), node_(model_->nodes[node]) {}

    HRESULT GetName(BSTR* name) override {
        QV_ENTER("IqvProjectNode::GetName", node_.name);
        return put_text(node_.name, name);
    }
    HRESULT GetObjectName(WORD object, BSTR* name) override {
        QV_ENTER("IqvProjectNode::GetObjectName", node_.name);
        if (!name) return E_POINTER;
        *name = nullptr;
        const qv_object_def* o = find_object(object);
        return o ? put_text(o->name, name) : E_INVALIDARG;
    }
    HRESULT GetChannelCount(WORD object, int* count) override {
        QV_ENTER("IqvProjectNode::GetChannelCount", node_.name);
        if (!count) return E_POINTER;
        *count = 0;
        const qv_object_def* o = find_object(object);
        if (!o) return E_INVALIDARG;
        *count = static_cast<int>(o->channels.size());
        return S_OK;
    }
    // index is a position in file order, counted from 0, and not a channel number: with channels
    // 10 and 5 written in that order, index 0 gives 10. Callers step from 0 to GetChannelCount -
    // 1.
    HRESULT GetChannel(WORD object, int index, int* channel) override {
        QV_ENTER("IqvProjectNode::GetChannel", node_.name);
        if (!channel) return E_POINTER;
        *channel = -1;
        const qv_object_def* o = find_object(object);
        if (!o || index < 0 || index >= static_cast<int>(o->channels.size())) return E_INVALIDARG;
        *channel = o->channels[index].number;
        return S_OK;
    }
    HRESULT GetChannelName(WORD object, WORD channel, BSTR* name) override {
        QV_ENTER("IqvProjectNode::GetChannelName", node_.name);
        if (!name) return E_POINTER;
        *name = nullptr;
        const qv_object_def* o = find_object(object);
        if (!o) return E_INVALIDARG;
        if (channel == 0xFFFF) return put_text(o->name, name);  // the object itself
        const qv_channel_def* c = find_channel(*o, channel);
        return c ? put_text(c->name, name) : E_INVALIDARG;
    }
    // The cast to BYTE loses nothing, since the parser admits only types from 0 to 255. On an
    // unknown channel *type is left as it was.
    HRESULT GetChannelType(WORD object, WORD channel, BYTE* type) override {
        QV_ENTER("IqvProjectNode::GetChannelType", node_.name);
        if (!type) return E_POINTER;
        const qv_channel_def* c = find(object, channel);
        if (!c) return E_INVALIDARG;
        *type = static_cast<BYTE>(c->type);
        return S_OK;
    }
    // What comes back is an attribute directory for the channel, built anew on each call; the
    // third parameter is not used.
    HRESULT GetChannelObject(WORD object, WORD channel, int, IUnknown** out) override {
        QV_ENTER("IqvProjectNode::GetChannelObject", node_.name);
        if (!out) return E_POINTER;
        *out = nullptr;
        const qv_channel_def* c = find(object, channel);
        if (!c) return E_INVALIDARG;
        // A channel without names of its own uses the project's.
        auto* d = new qv_attr_directory(c->attrs.empty() ? model_->attributes : c->attrs, node_.name);
        *out = d->unknown();
        return S_OK;
    }
    // Returns the first match in file order, since the parser rejects repeated numbers but not
    // repeated names.
    HRESULT FindObject(BSTR name, int* object) override {
        QV_ENTER("IqvProjectNode::FindObject", node_.name);
        if (!object) return E_POINTER;
        *object = -1;
        std::string n = bstr_to_narrow(name);
        for (auto& o : node_.objects) {
            if (ascii_equal_nocase(o.name, n)) {
                *object = o.number;
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    HRESULT FindChannel(BSTR name, WORD object, int* channel) override {
        QV_ENTER("IqvProjectNode::FindChannel", node_.name);
        if (!channel) return E_POINTER;
        *channel = -1;
        const qv_object_def* o = find_object(object);
        if (!o) return E_INVALIDARG;
        std::string n = bstr_to_narrow(name);
        for (auto& c : o->channels) {
            if (ascii_equal_nocase(c.name, n)) {
                *channel = c.number;
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    // With code=A code.3=B on a channel, attribute 3 gives B and attribute 4 gives A. A known
    // channel without any code still succeeds, with an empty text.
    HRESULT GetChannelCode(WORD object, WORD channel, BYTE attribute, BSTR* code) override {
        QV_ENTER("IqvProjectNode::GetChannelCode", node_.name);
        if (!code) return E_POINTER;
        *code = nullptr;
        const qv_channel_def* c = find(object, channel);
        if (!c) return E_INVALIDARG;
        auto it = c->codes.find(attribute);
        return put_text(it == c->codes.end() ? c->code : it->second, code);
    }
    HRESULT GetChannelUnit(WORD object, WORD channel, BSTR* unit) override {
        QV_ENTER("IqvProjectNode::GetChannelUnit", node_.name);
        if (!unit) return E_POINTER;
        *unit = nullptr;
        const qv_channel_def* c = find(object, channel);
        return c ? put_text(c->unit, unit) : E_INVALIDARG;
    }

private:
    // Goes through the number index to the position in the vector, and gives null for an unknown
    // number. The pointers stay valid as long as the model, because the vectors no longer change
    // once it is loaded.
    const qv_object_def* find_object(int object) const {
        auto it = node_.object_index.find(object);
        return it == node_.object_index.end() ? nullptr : &node_.objects[it->second];
    }
    static const qv_channel_def* find_channel(const qv_object_def& o, int channel) {
        auto it = o.channel_index.find(channel);
        return it == o.channel_index.end() ? nullptr : &o.channels[it->second];
    }
    const qv_channel_def* find(int object, int channel) const {
        const qv_object_def* o = find_object(object);
        return o ? find_channel(*o, channel) : nullptr;
    }

    // Keeps the model alive for node_, which refers into it. It must stay declared before node_,
    // because members are initialised in this order and node_ is taken from model_.
    std::shared_ptr<const qv_project_model> model_;
    const qv_node_def& node_;
};

class qv_project final : public com_object<IqvProject> {
public:
    // The old project is dropped before the new one is read, so a failed load leaves the reader
    // empty and not on the previous file. Nodes handed out earlier keep their own share of the old
    // model.
    HRESULT Load(BSTR path) override {
        QV_ENTER("IqvProject::Load", "");
        model_.reset();
        auto m = std::make_shared<qv_project_model>();
        std::string error;
        if (!qv_parse_project(bstr_to_narrow(path), *m, error)) {
            com_set_error_text(error);
            return E_FAIL;
        }
        // The model is published only after a complete parse, so the other methods never see a
        // partial one.
        model_ = std::move(m);
        return S_OK;
    }
    // Gives the highest node number plus one, gaps included, and not the number of defined nodes.
    // A client that steps through the numbers must expect E_INVALIDARG for the gaps.
    HRESULT GetNodeCount(int* count) override {
        QV_ENTER("IqvProject::GetNodeCount", "");
        if (!count) return E_POINTER;
        *count = model_ ? static_cast<int>(model_->nodes.size()) : 0;
        return model_ ? S_OK : E_UNEXPECTED;
    }
    HRESULT FindNode(BSTR name, int* node) override {
        QV_ENTER("IqvProject::FindNode", "");
        if (!node) return E_POINTER;
        *node = -1;
        if (!model_) return E_UNEXPECTED;
        std::string n = bstr_to_narrow(name);
        for (auto& d : model_->nodes) {
            // Gaps have an empty name and number 0, so without the defined test an empty search
            // name could match one and wrongly return node 0.
            if (d.defined && ascii_equal_nocase(d.name, n)) {
                *node = d.number;
                return S_OK;
            }
        }
        return E_INVALIDARG;
    }
    HRESULT GetNode(int node, IUnknown** out) override {
        QV_ENTER("IqvProject::GetNode", "");
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!defined(node)) return E_INVALIDARG;
        *out = (new qv_project_node(model_, node))->unknown();
        return S_OK;
    }
    // Only kind 7 is served, and a project without attributes gives E_INVALIDARG instead of an
    // empty directory.
    HRESULT GetDirectory(int kind, IUnknown** out) override {
        QV_ENTER("IqvProject::GetDirectory", "");
        if (!out) return E_POINTER;
        *out = nullptr;
        if (!model_) return E_UNEXPECTED;
        if (kind != 7 || model_->attributes.empty()) return E_INVALIDARG;
        *out = (new qv_attr_directory(model_->attributes, ""))->unknown();
        return S_OK;
    }
    HRESULT GetNodeHost(int node, BSTR* host) override {
        QV_ENTER("IqvProject::GetNodeHost", "");
        if (!host) return E_POINTER;
        *host = nullptr;
        if (!defined(node)) return E_INVALIDARG;
        return put_text(model_->nodes[node].host, host);
    }
    // Only returns the chosen path; the client passes it to Load itself. E_NOTIMPL means that no
    // browser is installed, S_FALSE that the browser returned no choice, in which case *chosen
    // stays null.
    HRESULT BrowseProject(BSTR current, BSTR* chosen) override {
        QV_ENTER("IqvProject::BrowseProject", "");
        if (!chosen) return E_POINTER;
        *chosen = nullptr;
        const qv_project_browser& browse = qv_project_browser_hook();
        if (!browse) return E_NOTIMPL;
        std::string path;
        if (!browse(bstr_to_narrow(current), path)) return S_FALSE;
        return put_text(path, chosen);
    }
    HRESULT GetNodeName(int node, BSTR* name) override {
        QV_ENTER("IqvProject::GetNodeName", "");
        if (!name) return E_POINTER;
        *name = nullptr;
        if (!defined(node)) return E_INVALIDARG;
        return put_text(model_->nodes[node].name, name);
    }

    std::shared_ptr<const qv_project_model> shared_model() const { return model_; }

private:
    // The check that GetNode, GetNodeHost and GetNodeName make before they index the nodes. It
    // also covers the case where no project is loaded, so they report that as E_INVALIDARG too.
    bool defined(int node) const {
        return model_ && node >= 0 && node < static_cast<int>(model_->nodes.size()) && model_->nodes[node].defined;
    }
    std::shared_ptr<const qv_project_model> model_;
};

}  // namespace

IqvProject* qv_new_project() { return new qv_project; }

std::shared_ptr<const qv_project_model> qv_loaded_model(IUnknown* project) {
    if (!project) return nullptr;
    // Only our own reader is known from the inside; any other gives nothing.
    IqvProject* p = nullptr;
    if (FAILED(project->QueryInterface(IID_IqvProject, reinterpret_cast<void**>(&p))) || !p) return nullptr;
    // Another implementation of the interface may answer QueryInterface as well, but its model is
    // out of reach; the cast then gives null.
    auto* ours = dynamic_cast<qv_project*>(p);
    std::shared_ptr<const qv_project_model> model = ours ? ours->shared_model() : nullptr;
    // Balances the reference from QueryInterface. The model was copied into a shared pointer
    // before this, so it does not depend on p any more.
    p->Release();
    return model;
}

qv_project_browser& qv_project_browser_hook() {
    // A local static is built on the first call, so the hook can be installed even while other
    // global objects are still being initialised.
    static qv_project_browser hook;
    return hook;
}

// Replaces any browser set before; an empty function turns browsing off again, and BrowseProject
// then returns E_NOTIMPL.
void qv_set_project_browser(qv_project_browser browser) { qv_project_browser_hook() = std::move(browser); }
