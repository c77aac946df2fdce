#pragma once
// Window placement: a window placed in the screen centre is centred when it is first shown only;
// later showings keep the place where it last stood, also after the user moved it.

class QWidget;

namespace tavrel {

void centreOnFirstShow(QWidget *window);

} // namespace tavrel
