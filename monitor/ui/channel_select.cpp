/*
 * Lets the user pick a channel or one of its attributes from a modal tree, and a project file from
 * a file dialog. qv_register_ui_servers makes both reachable: a class id creates the COM object,
 * and a callback opens the file choice. The COM object holds a project model and one address; Show
 * builds a dialog from the model, preselects that address and writes the user's choice back into
 * it. SetProject must succeed before Show. Each tree item carries its whole address in item data,
 * so selecting and reading back need no lookup in the model.
 */
#include "monitor/ui/channel_select.h"

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QHeaderView>
#include <QPushButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "monitor/project.h"

namespace {

// What an item stands for: its level and the address down to it.
enum { k_level_role = Qt::UserRole, k_node_role, k_object_role, k_channel_role, k_attr_role };
// Levels rise with depth, and select() and selection() compare them with < and >, so the order
// must stay.
enum { k_node_level, k_object_level, k_channel_level, k_attr_level };

// Parts of the address below the item's own level are passed as -1, except that a channel passes
// attribute 0. With a null parent the item belongs to no tree until the caller adds it.
QTreeWidgetItem* make_item(QTreeWidgetItem* parent, const std::string& text, int level, int node, int object,
                           int channel, int attribute) {
    auto* item = new QTreeWidgetItem(parent, QStringList(QString::fromStdString(text)));
    item->setData(0, k_level_role, level);
    item->setData(0, k_node_role, node);
    item->setData(0, k_object_role, object);
    item->setData(0, k_channel_role, channel);
    item->setData(0, k_attr_role, attribute);
    return item;
}

// One modal selection over one loaded project.
class qv_channel_select final : public com_object<IChannelSelectDialog> {
public:
    // A project without a loaded model also drops the one set before, so a later Show returns
    // E_UNEXPECTED.
    HRESULT SetProject(IUnknown* project) override {
        model_ = qv_loaded_model(project);
        return model_ ? S_OK : E_INVALIDARG;
    }
    HRESULT SetNodeID(int v) override { node_ = v; return S_OK; }
    HRESULT SetObjectID(int v) override { object_ = v; return S_OK; }
    HRESULT SetChannelID(int v) override { channel_ = v; return S_OK; }
    HRESULT SetAttrID(int v) override { attribute_ = v; return S_OK; }
    // Cancel is not an error: the result is S_OK with accepted false, and the stored address stays
    // as it was. After acceptance the getters return the new address, which is also where the next
    // Show starts.
    HRESULT Show(VARIANT_BOOL* accepted) override {
        if (!accepted) return E_POINTER;
        *accepted = VARIANT_FALSE;
        if (!model_) return E_UNEXPECTED;
        CChannelSelectDialog dlg(*model_, QApplication::activeWindow());
        dlg.select(node_, object_, channel_, attribute_);
        if (dlg.exec() != QDialog::Accepted) return S_OK;
        if (!dlg.selection(node_, object_, channel_, attribute_)) return S_OK;
        *accepted = VARIANT_TRUE;
        return S_OK;
    }
    HRESULT GetNodeID(int* v) override { return get(node_, v); }
    HRESULT GetObjectID(int* v) override { return get(object_, v); }
    HRESULT GetChannelID(int* v) override { return get(channel_, v); }
    HRESULT GetAttrID(int* v) override { return get(attribute_, v); }

private:
    static HRESULT get(int value, int* out) {
        if (!out) return E_POINTER;
        *out = value;
        return S_OK;
    }
    std::shared_ptr<const qv_project_model> model_;
    int node_ = -1, object_ = -1, channel_ = -1, attribute_ = -1;
};

}  // namespace

CChannelSelectDialog::CChannelSelectDialog(const qv_project_model& model, QWidget* parent) : QDialog(parent) {
    setObjectName(QStringLiteral("channel_select"));
    setWindowTitle(QCoreApplication::translate("CChannelSelectDialog", "Select channel"));
    setModal(true);
    tree_ = new QTreeWidget;
    tree_->setObjectName(QStringLiteral("channel_tree"));
    tree_->setHeaderHidden(true);
    for (const qv_node_def& n : model.nodes) {
        if (!n.defined) continue;
        QTreeWidgetItem* node = make_item(nullptr, n.name, k_node_level, n.number, -1, -1, -1);
        tree_->addTopLevelItem(node);
        for (const qv_object_def& o : n.objects) {
            QTreeWidgetItem* object = make_item(node, o.name, k_object_level, n.number, o.number, -1, -1);
            for (const qv_channel_def& c : o.channels) {
                // The channel item itself stands for attribute 0, so choosing it without opening
                // its attributes still gives a full address.
                QTreeWidgetItem* channel = make_item(object, c.name, k_channel_level, n.number, o.number, c.number, 0);
                // The project's attributes, named by the channel where it names them.
                for (const auto& [number, name] : model.attributes) {
                    // For example, if the model calls attribute 2 "High" and the channel's attrs
                    // map 2 to "Upper", the item reads "Upper"; number 2 is stored either way.
                    auto own = c.attrs.find(number);
                    make_item(channel, own != c.attrs.end() ? own->second : name, k_attr_level, n.number, o.number,
                              c.number, number);
                }
            }
        }
    }
    auto* buttons = new QDialogButtonBox(QDialogButtonBox::Ok | QDialogButtonBox::Cancel);
    QPushButton* ok = buttons->button(QDialogButtonBox::Ok);
    // Nothing is selected yet, and a node or object alone is not an answer; the handler below
    // enables OK when selection() succeeds.
    ok->setEnabled(false);
    connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
    connect(buttons, &QDialogButtonBox::rejected, this, &QDialog::reject);
    connect(tree_, &QTreeWidget::currentItemChanged, this, [this, ok] {
        int a, b, c, d;
        ok->setEnabled(selection(a, b, c, d));
    });
    connect(tree_, &QTreeWidget::itemDoubleClicked, this, [this] {
        int a, b, c, d;
        if (selection(a, b, c, d)) accept();
    });
    auto* layout = new QVBoxLayout(this);
    layout->addWidget(tree_);
    layout->addWidget(buttons);
    resize(360, 420);
}

// Walks down from the top-level items with an explicit stack and keeps the deepest match. For
// address 1/2/7/0 in a project where object 2 has no channel 7, the item of object 1/2 becomes
// current, and OK stays disabled.
void CChannelSelectDialog::select(int node, int object, int channel, int attribute) {
    QTreeWidgetItem* best = nullptr;
    // The deepest item on the way to the address.
    std::vector<QTreeWidgetItem*> work;
    for (int i = 0; i < tree_->topLevelItemCount(); ++i) work.push_back(tree_->topLevelItem(i));
    while (!work.empty()) {
        QTreeWidgetItem* item = work.back();
        work.pop_back();
        int level = item->data(0, k_level_role).toInt();
        bool on_way = item->data(0, k_node_role).toInt() == node &&
                      (level < k_object_level || item->data(0, k_object_role).toInt() == object) &&
                      (level < k_channel_level || item->data(0, k_channel_role).toInt() == channel) &&
                      (level < k_attr_level || item->data(0, k_attr_role).toInt() == attribute);
        // A mismatch drops the whole subtree, since the children share the part that differs.
        if (!on_way) continue;
        if (!best || level > best->data(0, k_level_role).toInt()) best = item;
        for (int i = 0; i < item->childCount(); ++i) work.push_back(item->child(i));
    }
    if (best) {
        tree_->setCurrentItem(best);
        tree_->scrollToItem(best);
    }
}

// The four outputs are written only on true, so Show can pass its own members without losing them
// on failure.
bool CChannelSelectDialog::selection(int& node, int& object, int& channel, int& attribute) const {
    QTreeWidgetItem* item = tree_->currentItem();
    if (!item || item->data(0, k_level_role).toInt() < k_channel_level) return false;
    node = item->data(0, k_node_role).toInt();
    object = item->data(0, k_object_role).toInt();
    channel = item->data(0, k_channel_role).toInt();
    attribute = item->data(0, k_attr_role).toInt();
    return true;
}

void qv_register_ui_servers() {
    com_register_class(CLSID_QvChannelSelect, [](REFIID riid, void** out) {
        auto* d = new qv_channel_select;
        HRESULT hr = d->QueryInterface(riid, out);
        // The query took the caller's own reference, so the creating one goes here; after a failed
        // query this frees the object.
        d->Release();
        return hr;
    });
    qv_set_project_browser([](const std::string& current, std::string& chosen) {
        QString path = QFileDialog::getOpenFileName(QApplication::activeWindow(), QString(),
                                                    QString::fromStdString(current),
                                                    QCoreApplication::translate("CChannelSelectDialog",
                                                                                "Projects (*.qvp);;All files (*)"));
        if (path.isEmpty()) return false;
        chosen = path.toStdString();
        return true;
    });
}
