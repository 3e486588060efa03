<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name>CChannelSelectDialog</name>
    <message>
        <source>Select channel</source>
        <translation>选择通道</translation>
    </message>
    <message>
        <source>Projects (*.qvp);;All files (*)</source>
        <translation>项目 (*.qvp);;所有文件 (*)</translation>
    </message>
</context>
</TS>
