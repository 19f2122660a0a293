/*
 * Moves the frameless window while the left button is held after a press on dragArea or anything
 * inside it. It also opens the build's fixed account, social and chat addresses through
 * openWebAddress.
 */
#include "launcher/VexelQuillmere.h"

#include "launcher/WebLinks.h"

#include "QuillmereBuildSettings.h"

#include <QMouseEvent>

void VexelQuillmere::mousePressEvent(QMouseEvent *event)
{
    if (event->button() == Qt::LeftButton) {
        QWidget *child = childAt(event->pos());
        // childAt gives the deepest widget under the cursor, so the isAncestorOf test lets labels
        // inside the drag strip start a drag too.
        if (child && (child == ui.dragArea || ui.dragArea->isAncestorOf(child))) {
            dragging = true;
            // The offset is taken from the frame's top-left, so the grab point stays under the
            // cursor. For example, a press at global (500,300) with the frame at (400,250) gives
            // (100,50).
            dragOffset = event->globalPos() - frameGeometry().topLeft();
            event->accept();
            return;
        }
    }
    QMainWindow::mousePressEvent(event);
}

void VexelQuillmere::mouseMoveEvent(QMouseEvent *event)
{
    if (!dragging) {
        QMainWindow::mouseMoveEvent(event);
        return;
    }
    if (event->buttons() & Qt::LeftButton) {
        move(event->globalPos() - dragOffset);
        event->accept();
    }
}

void VexelQuillmere::mouseReleaseEvent(QMouseEvent *event)
{
    // Any release ends a drag, whichever button it is.
    dragging = false;
    QMainWindow::mouseReleaseEvent(event);
}

void VexelQuillmere::openAccountPage()
{
    openWebAddress(QString::fromUtf8(BuildSettings::accountUrl));
}

void VexelQuillmere::openSocialPage()
{
    openWebAddress(QString::fromUtf8(BuildSettings::socialUrl));
}

void VexelQuillmere::openChatInvite()
{
    openWebAddress(QString::fromUtf8(BuildSettings::chatUrl));
}
