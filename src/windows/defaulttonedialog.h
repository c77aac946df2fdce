#pragma once
// The default-tone dialog: choose a tone family and save it as the default in the settings file.

#include "windows/ui_defaulttonedialog.h"

#include "platform/textfile.h"

#include <QWidget>

class TForm3 : public QWidget, public Ui::TForm3
{
    Q_OBJECT
public:
    explicit TForm3(QWidget *parent = nullptr);
    ~TForm3() override;

    void StartWindow(QObject *Sender);
    void SetDefault(QObject *Sender);
    void SelectDefault(QObject *Sender);
    void CloseWindow(QObject *Sender);

private:
    tavrel::TextFile m_defaultFile; // the save's file object
};

extern TForm3 *Form3;
