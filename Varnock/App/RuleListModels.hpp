#pragma once

// List models over the controller's rule lists. Each model mirrors one list; its roles are the
// member names of the rule record. An edit through setData builds the edited list and hands it to
// the controller as one assignment (which saves and applies). When the controller's list changes,
// sync() reports the smallest change it can (row edits, one insert or removal, else a reset) so
// that delegates — and the text field the user is typing in — survive their own edits.

#include <QAbstractListModel>
#include <QByteArray>
#include <QHash>
#include <QPointer>
#include <QVariant>

#include <functional>
#include <map>
#include <vector>

#include "VarnockCore/ProxyConfiguration.hpp"

namespace quorvel {

/// The QML-facing part shared by every rule list model.
class RuleListModel : public QAbstractListModel {
    Q_OBJECT
    /// Number of rows.
    Q_PROPERTY(int count READ count NOTIFY countChanged)
public:
    using QAbstractListModel::QAbstractListModel;

    int count() const { return rowCount(); }
    /// Row of the rule with that id, or -1.
    Q_INVOKABLE int indexOfId(const QString& id) const;
    /// Every role of a row as a map (empty for a row out of range).
    Q_INVOKABLE QVariantMap get(int row) const;
    /// Sets one role of a row by name; same as setData with that role.
    Q_INVOKABLE bool setField(int row, const QString& roleName, const QVariant& value);

signals:
    void countChanged();

protected:
    virtual QString idAt(int row) const = 0;
};

/// A model over a list of `Rule` with a table of named fields.
template <class Rule>
class TypedRuleListModel : public RuleListModel {
public:
    struct Field {
        QByteArray name;
        std::function<QVariant(const Rule&)> get;
        /// Absent for derived, read-only roles. Returns false for a value of the wrong type.
        std::function<bool(Rule&, const QVariant&)> set;
    };
    using Assign = std::function<void(std::vector<Rule>)>;

    /// The first field must be "id".
    TypedRuleListModel(std::vector<Field> fields, Assign assign, QObject* parent = nullptr)
        : RuleListModel(parent), fields_(std::move(fields)), assign_(std::move(assign)) {}

    const std::vector<Rule>& rows() const { return rows_; }

    int rowCount(const QModelIndex& parent = {}) const override {
        return parent.isValid() ? 0 : int(rows_.size());
    }

    QVariant data(const QModelIndex& index, int role) const override {
        const int field = role - Qt::UserRole;
        if (!index.isValid() || index.row() >= int(rows_.size()) || field < 0 || field >= int(fields_.size()))
            return {};
        return fields_[size_t(field)].get(rows_[size_t(index.row())]);
    }

    bool setData(const QModelIndex& index, const QVariant& value, int role) override {
        const int field = role - Qt::UserRole;
        if (!index.isValid() || index.row() >= int(rows_.size()) || field < 0 || field >= int(fields_.size()))
            return false;
        const Field& f = fields_[size_t(field)];
        if (!f.set) return false;
        std::vector<Rule> edited = rows_;
        if (!f.set(edited[size_t(index.row())], value)) return false;
        assign_(std::move(edited));
        return true;
    }

    Qt::ItemFlags flags(const QModelIndex& index) const override {
        return QAbstractListModel::flags(index) | Qt::ItemIsEditable;
    }

    QHash<int, QByteArray> roleNames() const override {
        QHash<int, QByteArray> names;
        for (size_t i = 0; i < fields_.size(); ++i) names.insert(Qt::UserRole + int(i), fields_[i].name);
        return names;
    }

    /// Takes the controller's new list and reports the change to the views.
    void sync(const std::vector<Rule>& next) {
        const int oldCount = int(rows_.size());
        const int newCount = int(next.size());
        auto sameId = [&](const Rule& a, const Rule& b) { return idOf(a) == idOf(b); };
        size_t prefix = 0;
        while (prefix < rows_.size() && prefix < next.size() && sameId(rows_[prefix], next[prefix])) ++prefix;

        if (oldCount == newCount && prefix == rows_.size()) {
            std::vector<int> changed;
            for (size_t i = 0; i < next.size(); ++i)
                if (!(rows_[i] == next[i]) || fieldsDiffer(rows_[i], next[i])) changed.push_back(int(i));
            rows_ = next;
            afterSync();
            for (int row : changed) emit dataChanged(index(row), index(row));
            return;
        }
        const bool inserted = newCount == oldCount + 1 && tailMatches(rows_, prefix, next, prefix + 1);
        const bool removed = newCount + 1 == oldCount && tailMatches(rows_, prefix + 1, next, prefix);
        if (inserted || removed) {
            if (inserted)
                beginInsertRows({}, int(prefix), int(prefix));
            else
                beginRemoveRows({}, int(prefix), int(prefix));
            rows_ = next;
            afterSync();
            if (inserted)
                endInsertRows();
            else
                endRemoveRows();
            emit countChanged();
            return;
        }
        beginResetModel();
        rows_ = next;
        afterSync();
        endResetModel();
        if (oldCount != newCount) emit countChanged();
    }

protected:
    QString idAt(int row) const override {
        return row >= 0 && row < int(rows_.size()) ? idOf(rows_[size_t(row)]) : QString();
    }
    QString idOf(const Rule& rule) const { return fields_.front().get(rule).toString(); }
    /// Hook for models that keep per-row state (nested models).
    virtual void afterSync() {}

private:
    bool tailMatches(const std::vector<Rule>& a, size_t from, const std::vector<Rule>& b, size_t fromB) const {
        for (; from < a.size() && fromB < b.size(); ++from, ++fromB)
            if (idOf(a[from]) != idOf(b[fromB])) return false;
        return from == a.size() && fromB == b.size();
    }
    // Some records compare without their id or derived parts; compare what the views show too.
    bool fieldsDiffer(const Rule& a, const Rule& b) const {
        for (const Field& f : fields_)
            if (f.get(a) != f.get(b)) return true;
        return false;
    }

    std::vector<Field> fields_;
    Assign assign_;
    std::vector<Rule> rows_;
};

} // namespace quorvel
