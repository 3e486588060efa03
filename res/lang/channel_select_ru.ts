<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="ru">
<context>
    <name>CChannelSelectDialog</name>
    <message>
        <source>Select channel</source>
        <translation>Выбор канала</translation>
    </message>
    <message>
        <source>Projects (*.qvp);;All files (*)</source>
        <translation>Проекты (*.qvp);;Все файлы (*)</translation>
    </message>
</context>
</TS>
