#pragma once
// The read-me window: the program's notice in a read-only, scrollable box, and "Close".

#include "windows/ui_readmewindow.h"

#include <QWidget>

class TForm2 : public QWidget, public Ui::TForm2
{
    Q_OBJECT
public:
    explicit TForm2(QWidget *parent = nullptr);
    ~TForm2() override;

    void CloseWindow(QObject *Sender);
};

extern TForm2 *Form2;
