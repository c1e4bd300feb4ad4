/*
 * Implements the by-name accessors that QML uses on every rule list model. Each one resolves role
 * names through roleNames() and then goes through the concrete model's rowCount, data and setData.
 */
#include "Varnock/App/RuleListModels.hpp"

namespace quorvel {

// Linear scan that compares ids ignoring case, so an id written in upper case still finds a row
// whose idAt gives lower case.
int RuleListModel::indexOfId(const QString& id) const {
    for (int row = 0; row < rowCount(); ++row)
        if (idAt(row).compare(id, Qt::CaseInsensitive) == 0) return row;
    return -1;
}

QVariantMap RuleListModel::get(int row) const {
    QVariantMap values;
    if (row < 0 || row >= rowCount()) return values;
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it)
        values.insert(QString::fromUtf8(it.value()), data(index(row), it.key()));
    return values;
}

// Returns false when the row is out of range or no role has that name; otherwise it returns
// setData's own result, which is also false for read-only fields.
bool RuleListModel::setField(int row, const QString& roleName, const QVariant& value) {
    if (row < 0 || row >= rowCount()) return false;
    const QHash<int, QByteArray> names = roleNames();
    for (auto it = names.begin(); it != names.end(); ++it)
        if (QString::fromUtf8(it.value()) == roleName) return setData(index(row), value, it.key());
    return false;
}

} // namespace quorvel
