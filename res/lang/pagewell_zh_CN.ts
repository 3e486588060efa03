<?xml version="1.0" encoding="utf-8"?>
<!DOCTYPE TS>
<TS version="2.1" language="zh_CN">
<context>
    <name></name>
    <message id="128.menu.0">
        <source>&amp;Task</source>
        <translation>任务(&amp;T)</translation>
    </message>
    <message id="128.32774">
        <source>&amp;New...</source>
        <translation>新建(&amp;N)...</translation>
    </message>
    <message id="128.32775">
        <source>&amp;Remove</source>
        <translation>删除(&amp;R)</translation>
    </message>
    <message id="128.32771">
        <source>&amp;Settings...</source>
        <translation>设置(&amp;S)...</translation>
    </message>
    <message id="128.57665">
        <source>E&amp;xit</source>
        <translation>退出(&amp;X)</translation>
    </message>
    <message id="128.menu.1">
        <source>&amp;Run</source>
        <translation>运行(&amp;R)</translation>
    </message>
    <message id="128.32781">
        <source>&amp;Pause</source>
        <translation>暂停(&amp;P)</translation>
    </message>
    <message id="128.32777">
        <source>&amp;Resume</source>
        <translation>继续(&amp;R)</translation>
    </message>
    <message id="128.32772">
        <source>R&amp;un now</source>
        <translation>立即运行(&amp;U)</translation>
    </message>
    <message id="128.32779">
        <source>Pr&amp;int now</source>
        <translation>立即打印(&amp;I)</translation>
    </message>
    <message id="128.menu.2">
        <source>&amp;View</source>
        <translation>视图(&amp;V)</translation>
    </message>
    <message id="128.59392">
        <source>&amp;Toolbar</source>
        <translation>工具栏(&amp;T)</translation>
    </message>
    <message id="128.59393">
        <source>&amp;Status Bar</source>
        <translation>状态栏(&amp;S)</translation>
    </message>
    <message id="128.menu.3">
        <source>&amp;Help</source>
        <translation>帮助(&amp;H)</translation>
    </message>
    <message id="128.57667">
        <source>&amp;Contents</source>
        <translation>目录(&amp;C)</translation>
    </message>
    <message id="128.57664">
        <source>&amp;About...</source>
        <translation>关于(&amp;A)...</translation>
    </message>
    <message id="142.32786">
        <source>&amp;Default</source>
        <translation>默认(&amp;D)</translation>
    </message>
    <message id="142.32787">
        <source>&amp;Browse...</source>
        <translation>浏览(&amp;B)...</translation>
    </message>
    <message id="132.caption">
        <source>Task parameters</source>
        <translation>任务参数</translation>
    </message>
    <message id="132.text.0">
        <source>&amp;Template file:</source>
        <translation>模板文件(&amp;T):</translation>
    </message>
    <message id="132.1020">
        <source>&amp;Browse...</source>
        <translation>浏览(&amp;B)...</translation>
    </message>
    <message id="132.text.1">
        <source>&amp;Output file:</source>
        <translation>输出文件(&amp;O):</translation>
    </message>
    <message id="132.1022">
        <source>B&amp;rowse...</source>
        <translation>浏览(&amp;R)...</translation>
    </message>
    <message id="132.text.2">
        <source>Generation:</source>
        <translation>生成:</translation>
    </message>
    <message id="132.1040">
        <source>Run by &amp;schedule:</source>
        <translation>按计划运行(&amp;S):</translation>
    </message>
    <message id="132.1028">
        <source>&amp;Every day</source>
        <translation>每天(&amp;E)</translation>
    </message>
    <message id="132.1008">
        <source>Per&amp;iodically</source>
        <translation>定期(&amp;I)</translation>
    </message>
    <message id="132.1030">
        <source>Using s&amp;hift table</source>
        <translation>使用班次表(&amp;H)</translation>
    </message>
    <message id="132.1044">
        <source>Time:</source>
        <translation>时间:</translation>
    </message>
    <message id="132.1045">
        <source>Period:</source>
        <translation>周期:</translation>
    </message>
    <message id="132.1046">
        <source>Shifts:</source>
        <translation>班次:</translation>
    </message>
    <message id="132.1047">
        <source>Weekdays:</source>
        <translation>星期:</translation>
    </message>
    <message id="132.1048">
        <source>Days of month:</source>
        <translation>每月日期:</translation>
    </message>
    <message id="132.1035">
        <source>Run by &amp;command from KNV:</source>
        <translation>按 KNV 命令运行(&amp;C):</translation>
    </message>
    <message id="132.1041">
        <source>Select ch&amp;annel...</source>
        <translation>选择通道(&amp;A)...</translation>
    </message>
    <message id="132.text.3">
        <source>Processing:</source>
        <translation>处理:</translation>
    </message>
    <message id="132.1023">
        <source>Print rep&amp;ort</source>
        <translation>打印报告(&amp;P)</translation>
    </message>
    <message id="132.1024">
        <source>&amp;Delete files after processing</source>
        <translation>处理后删除文件(&amp;D)</translation>
    </message>
    <message id="132.1031">
        <source>P&amp;ublish to the Internet</source>
        <translation>发布到互联网(&amp;U)</translation>
    </message>
    <message id="132.1032">
        <source>Ser&amp;ver setup...</source>
        <translation>服务器设置(&amp;V)...</translation>
    </message>
    <message id="132.1033">
        <source>Send by e-&amp;mail</source>
        <translation>通过电子邮件发送(&amp;M)</translation>
    </message>
    <message id="132.1034">
        <source>E-mai&amp;l setup</source>
        <translation>电子邮件设置(&amp;L)</translation>
    </message>
    <message id="132.1">
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message id="132.2">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="134.caption">
        <source>Select controlling channel</source>
        <translation>选择控制通道</translation>
    </message>
    <message id="134.1049">
        <source>Project:</source>
        <translation>项目:</translation>
    </message>
    <message id="134.1053">
        <source>&amp;Browse project...</source>
        <translation>浏览项目(&amp;B)...</translation>
    </message>
    <message id="134.1050">
        <source>Node:</source>
        <translation>节点:</translation>
    </message>
    <message id="134.1054">
        <source>&amp;Select channel...</source>
        <translation>选择通道(&amp;S)...</translation>
    </message>
    <message id="134.1051">
        <source>Channel:</source>
        <translation>通道:</translation>
    </message>
    <message id="134.1052">
        <source>Trigger &amp;value:</source>
        <translation>触发值(&amp;V):</translation>
    </message>
    <message id="134.1">
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message id="134.2">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="135.caption">
        <source>FTP server setup</source>
        <translation>FTP 服务器设置</translation>
    </message>
    <message id="135.1056">
        <source>&amp;Server name:</source>
        <translation>服务器名称(&amp;S):</translation>
    </message>
    <message id="135.1057">
        <source>&amp;Port:</source>
        <translation>端口(&amp;P):</translation>
    </message>
    <message id="135.1058">
        <source>&amp;User name:</source>
        <translation>用户名(&amp;U):</translation>
    </message>
    <message id="135.1059">
        <source>P&amp;assword:</source>
        <translation>密码(&amp;A):</translation>
    </message>
    <message id="135.1062">
        <source>Use d&amp;ialup connection</source>
        <translation>使用拨号连接(&amp;I)</translation>
    </message>
    <message id="135.1063">
        <source>&amp;Retry timeout:</source>
        <translation>重试超时(&amp;R):</translation>
    </message>
    <message id="135.1061">
        <source>&amp;Directory on server:</source>
        <translation>服务器上的目录(&amp;D):</translation>
    </message>
    <message id="135.1">
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message id="135.2">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="141.caption">
        <source>E-mail settings</source>
        <translation>电子邮件设置</translation>
    </message>
    <message id="141.text.0">
        <source>Mail agent program:</source>
        <translation>邮件代理程序:</translation>
    </message>
    <message id="141.1065">
        <source>...</source>
        <translation>...</translation>
    </message>
    <message id="141.1071">
        <source>Mail profile name:</source>
        <translation>邮件配置文件名:</translation>
    </message>
    <message id="141.1072">
        <source>Password:</source>
        <translation>密码:</translation>
    </message>
    <message id="141.text.1">
        <source>Addresses:</source>
        <translation>地址:</translation>
    </message>
    <message id="141.text.2">
        <source>Write each address as "Display name" &lt;address&gt; or as the bare address;
separate several addresses with semicolons.</source>
        <translation>每个地址写作 "显示名称" &lt;地址&gt;，或只写地址；
多个地址之间用分号分隔。</translation>
    </message>
    <message id="141.1066">
        <source>To:</source>
        <translation>收件人:</translation>
    </message>
    <message id="141.1068">
        <source>CC:</source>
        <translation>抄送:</translation>
    </message>
    <message id="141.1069">
        <source>BCC:</source>
        <translation>密送:</translation>
    </message>
    <message id="141.text.3">
        <source>Message:</source>
        <translation>邮件:</translation>
    </message>
    <message id="141.1070">
        <source>Subject (if empty, document title will be used)</source>
        <translation>主题（为空时使用文档标题）</translation>
    </message>
    <message id="141.1074">
        <source>File, containing description text (optional)</source>
        <translation>包含说明文字的文件（可选）</translation>
    </message>
    <message id="141.1067">
        <source>...</source>
        <translation>...</translation>
    </message>
    <message id="141.1073">
        <source>Attach static images to the letter</source>
        <translation>将静态图像附加到邮件</translation>
    </message>
    <message id="141.1">
        <source>OK</source>
        <translation>确定</translation>
    </message>
    <message id="141.2">
        <source>Cancel</source>
        <translation>取消</translation>
    </message>
    <message id="128">
        <source>Pagewell

Pagewell


Pagewell.Document
Pagewell Document</source>
        <translation>Pagewell

Pagewell


Pagewell.Document
Pagewell 文档</translation>
    </message>
    <message id="32771">
        <source>Update task settings
Settings</source>
        <translation>更新任务设置
设置</translation>
    </message>
    <message id="32772">
        <source>Run task immediately
Run now</source>
        <translation>立即运行任务
立即运行</translation>
    </message>
    <message id="32774">
        <source>Create new task
Create</source>
        <translation>创建新任务
新建</translation>
    </message>
    <message id="32775">
        <source>Remove task
Remove</source>
        <translation>删除任务
删除</translation>
    </message>
    <message id="32777">
        <source>Resume task
Resume</source>
        <translation>继续任务
继续</translation>
    </message>
    <message id="32779">
        <source>Print task immediately
Print now</source>
        <translation>立即打印任务
立即打印</translation>
    </message>
    <message id="32781">
        <source>Pause task
Pause</source>
        <translation>暂停任务
暂停</translation>
    </message>
    <message id="33000">
        <source>Error</source>
        <translation>错误</translation>
    </message>
    <message id="33002">
        <source>Confirm action</source>
        <translation>确认操作</translation>
    </message>
    <message id="33003">
        <source>Error opening help file</source>
        <translation>打开帮助文件时出错</translation>
    </message>
    <message id="33010">
        <source>Remove task, are you sure ?</source>
        <translation>确定要删除任务吗？</translation>
    </message>
    <message id="33011">
        <source>Stop server, are you sure ?</source>
        <translation>确定要停止服务器吗？</translation>
    </message>
    <message id="33012">
        <source>Pagewell is already started</source>
        <translation>Pagewell 已经启动</translation>
    </message>
    <message id="33013">
        <source>Error loading project</source>
        <translation>加载项目时出错</translation>
    </message>
    <message id="33014">
        <source>The port must be a number from 0 to 65535</source>
        <translation>端口必须是 0 到 65535 之间的数字</translation>
    </message>
    <message id="33015">
        <source>&quot;%s&quot; must not hold the control character %s</source>
        <translation>“%s”不能包含控制字符 %s</translation>
    </message>
    <message id="33016">
        <source>The task store %s is in use by the Pagewell server of process %ld</source>
        <translation>任务存储 %s 正由进程 %ld 的 Pagewell 服务器使用</translation>
    </message>
    <message id="33017">
        <source>The task store %s is in use by another Pagewell server</source>
        <translation>任务存储 %s 正由另一个 Pagewell 服务器使用</translation>
    </message>
    <message id="33100">
        <source>Error reading template file: %s</source>
        <translation>读取模板文件时出错：%s</translation>
    </message>
    <message id="33101">
        <source>Error reading QUORVEL project file: %s</source>
        <translation>读取 QUORVEL 项目文件时出错：%s</translation>
    </message>
    <message id="33102">
        <source>Error connecting to KNV: %s</source>
        <translation>连接 KNV 时出错：%s</translation>
    </message>
    <message id="33103">
        <source>Error writing output document: %s</source>
        <translation>写入输出文档时出错：%s</translation>
    </message>
    <message id="33104">
        <source>Error loading document for printing: %s</source>
        <translation>加载要打印的文档时出错：%s</translation>
    </message>
    <message id="33105">
        <source>Error printing document: %s</source>
        <translation>打印文档时出错：%s</translation>
    </message>
    <message id="33106">
        <source>Error connecting to FTP server %s, user name %s: %s</source>
        <translation>连接 FTP 服务器 %s（用户名 %s）时出错：%s</translation>
    </message>
    <message id="33107">
        <source>Server %s: cannot change to directory %s: %s</source>
        <translation>服务器 %s：无法切换到目录 %s：%s</translation>
    </message>
    <message id="33108">
        <source>Error on FTP server %s: %s</source>
        <translation>FTP 服务器 %s 出错：%s</translation>
    </message>
    <message id="33109">
        <source>Server %s: upload aborted</source>
        <translation>服务器 %s：上传已中止</translation>
    </message>
    <message id="33110">
        <source>Server %s: error uploading file %s: %s</source>
        <translation>服务器 %s：上传文件 %s 时出错：%s</translation>
    </message>
    <message id="33111">
        <source>Server %s: error renaming file %s to %s: %s</source>
        <translation>服务器 %s：将文件 %s 重命名为 %s 时出错：%s</translation>
    </message>
    <message id="33112">
        <source>Error connecting to controlling KNV</source>
        <translation>连接控制 KNV 时出错</translation>
    </message>
    <message id="33113">
        <source>Established connection to controlling KNV</source>
        <translation>已与控制 KNV 建立连接</translation>
    </message>
    <message id="33114">
        <source>Error deleting the stored task %u: error code %d</source>
        <translation>删除已保存的任务 %u 时出错：错误代码 %d</translation>
    </message>
    <message id="33115">
        <source>Executable files (*.exe)|*.exe||</source>
        <translation>可执行文件 (*.exe)|*.exe||</translation>
    </message>
    <message id="33116">
        <source>Error writing .INI file: %s</source>
        <translation>写入 .INI 文件时出错：%s</translation>
    </message>
    <message id="33117">
        <source>Invalid mail agent name: %s</source>
        <translation>无效的邮件代理名称：%s</translation>
    </message>
    <message id="33118">
        <source>Error starting mail agent: %s, error code %d</source>
        <translation>启动邮件代理时出错：%s，错误代码 %d</translation>
    </message>
    <message id="33119">
        <source>Mail agent was forcibly terminated because of timeout</source>
        <translation>邮件代理因超时被强制终止</translation>
    </message>
    <message id="33120">
        <source>Mail agent message: %s</source>
        <translation>邮件代理消息：%s</translation>
    </message>
    <message id="33121">
        <source>Mail agent '%s' terminates with error code %d</source>
        <translation>邮件代理“%s”以错误代码 %d 结束</translation>
    </message>
    <message id="33122">
        <source>Text files (*.txt)|*.txt|All files (*.*)|*.*||</source>
        <translation>文本文件 (*.txt)|*.txt|所有文件 (*.*)|*.*||</translation>
    </message>
    <message id="33123">
        <source>Error reading the task store: %s</source>
        <translation>读取任务存储时出错：%s</translation>
    </message>
    <message id="33124">
        <source>Error reading KNV %s: %s</source>
        <translation>读取 KNV %s 时出错：%s</translation>
    </message>
    <message id="33125">
        <source>Stored task %s is not loaded: its value %s holds the control character %s</source>
        <translation>未加载已存储的任务 %s：其值 %s 包含控制字符 %s</translation>
    </message>
    <message id="33126">
        <source>Error running task %s: %s</source>
        <translation>运行任务 %s 时出错：%s</translation>
    </message>
    <message id="33127">
        <source>Error in the %s thread: %s</source>
        <translation>%s 线程出错：%s</translation>
    </message>
    <message id="33128">
        <source>Temporary folder %s is open to other users: temporary files go to %s</source>
        <translation>临时文件夹 %s 对其他用户开放：临时文件改放到 %s</translation>
    </message>
    <message id="33129">
        <source>The clock went back by %u seconds: next runs planned again</source>
        <translation>时钟回拨了 %u 秒：已重新安排下次运行</translation>
    </message>
    <message id="33130">
        <source>Template %s: %s</source>
        <translation>模板 %s: %s</translation>
    </message>
    <message id="33131">
        <source>Error deleting old file %s: %s</source>
        <translation>删除旧文件 %s 时出错：%s</translation>
    </message>
    <message id="33140">
        <source>Error writing the task store: %s</source>
        <translation>写入任务存储时出错：%s</translation>
    </message>
    <message id="33141">
        <source>The task store is written again: %s</source>
        <translation>任务存储已恢复写入：%s</translation>
    </message>
    <message id="33142">
        <source>Task %u was removed from the task store %s while the server ran: its run values are not stored</source>
        <translation>任务 %u 在服务器运行期间已从任务存储 %s 中删除：其运行值不再保存</translation>
    </message>
    <message id="33143">
        <source>Task %u is not stored: its changes are lost at the next start (%s)</source>
        <translation>任务 %u 未保存：其更改将在下次启动时丢失（%s）</translation>
    </message>
    <message id="33144">
        <source>The run sequence number %u is not stored (%s)</source>
        <translation>运行序号 %u 未保存（%s）</translation>
    </message>
    <message id="33145">
        <source>Error locking the task store %s: %s</source>
        <translation>锁定任务存储 %s 时出错：%s</translation>
    </message>
    <message id="33146">
        <source>Cannot write the daily log %s: %s</source>
        <translation>无法写入每日日志 %s：%s</translation>
    </message>
    <message id="33147">
        <source>The daily log %s can be written again; %u lines were lost</source>
        <translation>每日日志 %s 又可以写入了；丢失了 %u 行</translation>
    </message>
    <message id="33148">
        <source>Error copying %s to %s: %s</source>
        <translation>将 %s 复制到 %s 时出错：%s</translation>
    </message>
    <message id="33149">
        <source>Copied %s to %s after the earlier failure</source>
        <translation>在先前的失败之后已将 %s 复制到 %s</translation>
    </message>
    <message id="33150">
        <source>Error writing image file: %s</source>
        <translation>写入图像文件时出错：%s</translation>
    </message>
    <message id="33151">
        <source>Temporary folder %s cannot be used: %s: temporary files go to %s</source>
        <translation>临时文件夹 %s 无法使用：%s：临时文件改放到 %s</translation>
    </message>
    <message id="33152">
        <source>Error deleting temporary file: %s</source>
        <translation>删除临时文件时出错：%s</translation>
    </message>
    <message id="33447">
        <source>Template file</source>
        <translation>模板文件</translation>
    </message>
    <message id="33448">
        <source>Destination</source>
        <translation>目标</translation>
    </message>
    <message id="33449">
        <source>Generate at</source>
        <translation>生成时间</translation>
    </message>
    <message id="33450">
        <source>Last generated</source>
        <translation>上次生成</translation>
    </message>
    <message id="33451">
        <source>OLE initialization failed.  Make sure that the OLE libraries are the correct version.</source>
        <translation>OLE 初始化失败。请确认 OLE 库的版本正确。</translation>
    </message>
    <message id="33455">
        <source>QUORVEL 5</source>
        <translation>QUORVEL 5</translation>
    </message>
    <message id="33456">
        <source>HTML files (*.html;*.htm)|*.html;*.htm|All files (*.*)|*.*||</source>
        <translation>HTML 文件 (*.html;*.htm)|*.html;*.htm|所有文件 (*.*)|*.*||</translation>
    </message>
    <message id="33457">
        <source>Mon
Tue
Wed
Thu
Fri
Sat
Sun</source>
        <translation>周一
周二
周三
周四
周五
周六
周日</translation>
    </message>
    <message id="33458">
        <source>Print</source>
        <translation>打印</translation>
    </message>
    <message id="33459">
        <source>Export</source>
        <translation>导出</translation>
    </message>
    <message id="33460">
        <source>Mail</source>
        <translation>邮件</translation>
    </message>
    <message id="33461">
        <source>Programs (*)|*||</source>
        <translation>程序 (*)|*||</translation>
    </message>
    <message id="57344">
        <source>Pagewell</source>
        <translation>Pagewell</translation>
    </message>
</context>
</TS>
