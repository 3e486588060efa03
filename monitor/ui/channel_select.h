// The runtime's dialogs as this system provides them: the channel-selection
// dialog and the project file choice, on Qt. Product code reaches them through
// the class registry (IChannelSelectDialog) and IqvProject::BrowseProject.
#pragma once

#include <QDialog>

#include "monitor/api/qv_servers.h"

class QTreeWidget;
class QTreeWidgetItem;
struct qv_project_model;

// The dialog itself: a tree of nodes, objects, channels and their attributes.
class CChannelSelectDialog : public QDialog {
public:
    CChannelSelectDialog(const qv_project_model& model, QWidget* parent = nullptr);

    // Selects the item of that address, when the tree has it.
    void select(int node, int object, int channel, int attribute);
    // The selected channel's address; false when no channel (or attribute) is selected.
    bool selection(int& node, int& object, int& channel, int& attribute) const;

    QTreeWidget* tree() const { return tree_; }

private:
    QTreeWidget* tree_;
};
