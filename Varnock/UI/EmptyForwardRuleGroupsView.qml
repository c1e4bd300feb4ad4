import QtQuick

EmptyRulesView {
    objectName: "EmptyForwardRuleGroupsView"
    systemName: "arrow.triangle.branch"
    title: "还没有请求转发规则组"
    hint: "点击下方添加规则组，填写匹配地址和转发目标。"
}
