import QtQuick

EmptyRulesView {
    objectName: "EmptyHeaderRulesView"
    systemName: "text.badge.plus"
    title: "还没有请求/响应头规则"
    hint: "点击下方添加规则，填写头名称和值。"
}
