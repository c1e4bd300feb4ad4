// The root of the main window and of the tray popup. The shell passes `viewModel` (the
// controller) and `widthMode` ("adaptive" in the window, "fixed" in the popup) as initial
// properties and reads `minimumWidth` / `minimumHeight` to limit resizing.
import QtQuick

ProxyPanelView {
}
