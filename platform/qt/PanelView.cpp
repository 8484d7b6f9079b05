// The panel content's base class has no code of its own; this file gives its meta-object a home.
#include "platform/qt/PanelView.h"
