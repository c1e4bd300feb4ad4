import QtQuick

EmptyRulesView {
    objectName: "EmptyMockRulesView"
    systemName: "curlybraces.square"
    title: "还没有 MOCK 规则"
    hint: "点击下方添加规则，填写匹配地址和返回值。"
}
