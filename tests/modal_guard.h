#pragma once
// Closes any modal dialog or message box that opens while it lives and
// keeps their titles, so a headless run never waits on one.
#include <QApplication>
#include <QDialog>
#include <QStringList>
#include <QTimer>
#include <QWidget>

class ModalGuard
{
public:
    ModalGuard()
    {
        timer_.setInterval(20);
        QObject::connect(&timer_, &QTimer::timeout, [this] { close_modal(); });
        timer_.start();
    }

    // The titles of the modal windows that opened, and the last one now.
    QStringList seen()
    {
        close_modal();
        return seen_;
    }

private:
    void close_modal()
    {
        QWidget* modal = QApplication::activeModalWidget();
        if (modal == nullptr)
            return;
        seen_ << modal->windowTitle();
        if (auto* dialog = qobject_cast<QDialog*>(modal))
            dialog->reject();
        else
            modal->close();
    }

    QTimer timer_;
    QStringList seen_;
};
