/*
 * Fills the launcher's news area from the news file. loadNews reads the file, hands the slides to
 * the slideshow and the news items to buildNewsList, which makes one clickable row per item.
 * newsRows holds those rows in the same order as newsItems, so a row's index is its item's index.
 * eventFilter turns a press on a row into selectNewsRow, which restyles the rows, and
 * showNewsItem, which fades that item's body into the reading pane.
 */
#include "launcher/VexelQuillmere.h"

#include "launcher/WebLinks.h"
#include "service/DataFolder.h"

#include <QEvent>
#include <QGraphicsOpacityEffect>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPropertyAnimation>
#include <QVBoxLayout>

#include <algorithm>

namespace {

const QString rowTitleStyle = QStringLiteral("color:#62738b; font-size:12px;");
const QString rowDateStyle = QStringLiteral("color:#62738b; font-size:11px;");

} // namespace

void VexelQuillmere::loadNews()
{
    const QString path = newsFilePath();
    NewsFile content = readNewsFile(path);
    // On either failure only a message box appears; slides and newsItems keep whatever they held
    // before.
    switch (content.status) {
    case NewsFileStatus::CannotOpen:
        QMessageBox::critical(
            this, QStringLiteral("Erro"), QStringLiteral("XML não encontrado:\n") + path, QMessageBox::Ok);
        return;
    case NewsFileStatus::Malformed:
        QMessageBox::critical(this, QStringLiteral("Erro"), QStringLiteral("XML inválido"), QMessageBox::Ok);
        return;
    case NewsFileStatus::Read:
        break;
    }
    slides = std::move(content.slides);
    setupSlideshow();
    // newsItems must be filled before buildNewsList, which reads it and indexes it by row.
    newsItems = std::move(content.news);
    buildNewsList();
}

void VexelQuillmere::buildNewsList()
{
    auto *container = new QWidget;
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(6, 6, 6, 6);
    layout->setSpacing(2);

    // newsRows is cleared before rebuilding so row indexes stay aligned with newsItems. Each row
    // gets this window as its event filter, which is how clicks are caught.
    newsRows.clear();
    for (const NewsItem &item : qAsConst(newsItems)) {
        auto *row = new QWidget;
        row->setFixedHeight(30);
        row->setAttribute(Qt::WA_StyledBackground);
        row->setCursor(Qt::PointingHandCursor);
        auto *rowLayout = new QHBoxLayout(row);
        rowLayout->setContentsMargins(10, 4, 10, 4);
        rowLayout->setSpacing(10);
        auto *title = new QLabel(item.title);
        auto *date = new QLabel(item.date);
        // The labels let mouse presses through, so a click on the text still reaches the row
        // widget that the filter watches.
        title->setAttribute(Qt::WA_TransparentForMouseEvents);
        date->setAttribute(Qt::WA_TransparentForMouseEvents);
        title->setStyleSheet(rowTitleStyle);
        date->setStyleSheet(rowDateStyle);
        rowLayout->addWidget(title);
        rowLayout->addStretch();
        rowLayout->addWidget(date);
        newsRows.append(row);
        row->installEventFilter(this);
        layout->addWidget(row);
    }
    layout->addStretch();

    ui.renderAllXML->setWidget(container);
    ui.renderAllXML->setWidgetResizable(true);
    // With at least one item, the first one (the newest, as NewsFile sorts) is selected and shown.
    // With none, the reading pane keeps what it had.
    if (!newsRows.isEmpty()) {
        selectNewsRow(0);
        showNewsItem(newsItems.at(0));
    }
}

void VexelQuillmere::selectNewsRow(int index)
{
    // Every row is restyled: the row at index is highlighted and all others are reset, so an index
    // outside the list clears the highlight everywhere.
    for (int j = 0; j < newsRows.size(); ++j) {
        QWidget *row = newsRows.at(j);
        const bool selected = j == index;
        row->setStyleSheet(selected ? QStringLiteral("background:#2e374b; border-radius:4px;")
                                    : QStringLiteral("background:transparent;"));
        // Direct child labels come in creation order, title first and date second, matching the
        // two styles set below.
        const QList<QLabel *> labels = row->findChildren<QLabel *>(QString(), Qt::FindDirectChildrenOnly);
        if (labels.size() > 0)
            labels.at(0)->setStyleSheet(selected ? QStringLiteral("color:#f4f5f5; font-size:12px;") : rowTitleStyle);
        if (labels.size() > 1)
            labels.at(1)->setStyleSheet(selected ? QStringLiteral("color:#f4f5f5; font-size:11px;") : rowDateStyle);
    }
}

void VexelQuillmere::showNewsItem(const NewsItem &item)
{
    // Each call builds a new label and container, and the reading pane receives the new container.
    auto *body = new QLabel;
    body->setTextFormat(Qt::RichText);
    body->setText(item.body);
    body->setWordWrap(true);
    body->setTextInteractionFlags(Qt::TextBrowserInteraction);
    // Only web addresses leave the launcher; the news file is outside input.
    body->setOpenExternalLinks(false);
    // With external opening off, a clicked link only emits linkActivated, and openWebAddress
    // decides what to do with it.
    connect(body, &QLabel::linkActivated, body, [](const QString &link) { openWebAddress(link); });
    body->setStyleSheet(QStringLiteral("\n        QLabel {\n            color: #e6e6e6;\n            font-size: 14px;\n"
                                       "            font-family: 'Segoe UI';\n        }\n    "));
    body->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);

    auto *container = new QWidget;
    container->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    auto *layout = new QVBoxLayout(container);
    layout->setContentsMargins(16, 33, 16, 16);
    layout->setSpacing(0);
    layout->setAlignment(Qt::AlignTop);
    layout->addWidget(body);

    auto *effect = new QGraphicsOpacityEffect(container);
    container->setGraphicsEffect(effect);
    // The animation is parented to the effect and deletes itself when stopped; the effect is
    // parented to the container, so both go away with it.
    auto *fade = new QPropertyAnimation(effect, "opacity", effect);
    fade->setDuration(180);
    fade->setStartValue(0.0);
    fade->setEndValue(1.0);
    fade->start(QAbstractAnimation::DeleteWhenStopped);

    ui.renderNews->setWidget(container);
    ui.renderNews->setWidgetResizable(true);
}

bool VexelQuillmere::eventFilter(QObject *watched, QEvent *event)
{
    // Only presses on one of the current rows are consumed; every other event or object goes on to
    // QMainWindow's handling.
    if (event->type() == QEvent::MouseButtonPress) {
        const auto row = std::find_if(
            newsRows.cbegin(), newsRows.cend(), [watched](const QWidget *candidate) { return candidate == watched; });
        if (row != newsRows.cend()) {
            const int index = int(row - newsRows.cbegin());
            selectNewsRow(index);
            showNewsItem(newsItems.at(index));
            return true;
        }
    }
    return QMainWindow::eventFilter(watched, event);
}
