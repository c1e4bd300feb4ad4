import QtQuick

EmptyRulesView {
    objectName: "EmptyCORSRulesView"
    systemName: "globe.badge.chevron.backward"
    title: "还没有 CORS 规则"
    hint: "点击下方添加规则，填写 URL 匹配文本。"
}
