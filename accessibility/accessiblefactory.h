#ifndef ACCESSIBLEFACTORY_H
#define ACCESSIBLEFACTORY_H

// Teaches Qt's accessibility layer about the window and its drawn controls, so that screen
// readers see buttons, texts and the progress bar instead of one blank pane. Safe to call more
// than once; the factory is installed the first time only.
void installAccessibleFactory();

#endif // ACCESSIBLEFACTORY_H
